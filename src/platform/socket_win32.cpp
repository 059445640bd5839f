/*
 * Runs loopback TCP over Winsock, with waits bounded by a deadline and ended by a stop request.
 * Each socket is made non-blocking and kept from child processes. Reads and writes try the call
 * first; on WSAEWOULDBLOCK they wait with WSAPoll in 50 ms slices and check the stop flag between
 * slices. Connecting waits with select. peers_are_own_user finds the far end of a stream in the
 * system TCP table and compares the user in its owner's token with our own. wait_any mixes sockets
 * with other handles by counting a non-socket as ready after 10 ms.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/handle_win32.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace kiv::platform {
namespace {

// Winsock is started once for the life of the process, before its first
// socket.
void start_winsock() {
  // The initializer of a function-local static runs once, even under concurrent first calls. A
  // failed start is not retried; later Winsock calls then fail with their own errors.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Reads the calling thread's last Winsock error, so it must run before any other Winsock call
// replaces it.
std::error_code last_error() { return windows_error(static_cast<unsigned long>(::WSAGetLastError())); }
std::error_code error_of(std::errc e) { return std::make_error_code(e); }

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// A stop request (the console's control handler) does not interrupt a
// wait: waits are cut into slices this long, and the flag is looked at
// between them.
constexpr int STOP_SLICE_MS = 50;

int millis_until(Deadline deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounds up, so 0.3 ms left waits 1 ms instead of a zero-length wait that would spin. The count
  // is clamped to fit an int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// WSAPoll over `entries` until one is ready, the deadline, or a stop
// request (looked at when `stoppable`).
WaitOutcome poll_until(std::vector<WSAPOLLFD>& entries, Deadline deadline, bool stoppable = true) {
  // Each pass waits at most one slice when stoppable; a deadline 120 ms away waits 50, 50, then 20
  // ms. When not stoppable, one wait covers all the time left.
  for (;;) {
    if (stoppable && stop_requested()) return WaitOutcome::Stopped;
    const int wait = std::min(millis_until(deadline), stoppable ? STOP_SLICE_MS : INT_MAX);
    // With nothing to watch, the slice is slept out instead of polled, so an empty list still
    // waits until the deadline or a stop.
    const int ready = entries.empty() ? (::Sleep(static_cast<DWORD>(wait)), 0)
                                      : ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), wait);
    if (ready < 0) return WaitOutcome::Failed;
    if (ready > 0) return WaitOutcome::Ready;
    // The check comes after the wait, so a deadline that has already passed still gets one
    // zero-length poll before TimedOut.
    if (SteadyClock::now() >= deadline) return WaitOutcome::TimedOut;
  }
}

WaitOutcome wait_for(SOCKET s, short events, Deadline deadline) {
  std::vector<WSAPOLLFD> entry{{s, events, 0}};
  return poll_until(entry, deadline);
}

// Failed falls through to last_error, so this must be called right after the failed wait, while
// the Winsock error is still set.
std::error_code wait_error(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::TimedOut: return error_of(std::errc::timed_out);
    case WaitOutcome::Stopped: return error_of(std::errc::interrupted);
    default: return last_error();
  }
}

template <class Op>
Result<std::size_t, std::error_code> transfer(SOCKET s, short events, Deadline deadline, Op op) {
  for (;;) {
    const int n = op();
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return Err{windows_error(static_cast<unsigned long>(error))};
    if (SteadyClock::now() >= deadline) return Err{error_of(std::errc::timed_out)};
    WaitOutcome waited = wait_for(s, events, deadline);
    if (waited != WaitOutcome::Ready) return Err{wait_error(waited)};
  }
}

// IPv4 only. Port and address are converted to network byte order here, and from_sockaddr reverses
// both.
sockaddr_in to_sockaddr(const SocketAddress& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  out.sin_addr.s_addr = htonl(address.ip_number());
  return out;
}

SocketAddress from_sockaddr(const sockaddr_in& in) {
  return SocketAddress::of_number(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
}

// send may take fewer bytes than offered, so the sent prefix is dropped and the rest is sent
// again. All pieces share one deadline. Empty input succeeds without a call.
Result<void, std::error_code> send_all(SOCKET s, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // send takes an int length, so a larger view goes out in pieces of at most INT_MAX bytes.
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    auto sent = transfer(s, POLLWRNORM, deadline, [&] { return ::send(s, bytes.data(), piece, 0); });
    if (!sent) return Err{sent.error()};
    bytes.remove_prefix(*sent);
  }
  return {};
}

// The peer end (getpeername) or the local end (getsockname). Absent on failure or for a non-IPv4
// address.
std::optional<sockaddr_in> end_of(SOCKET s, bool peer) {
  sockaddr_in address{};
  int len = sizeof address;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&address), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  if (rc != 0 || address.sin_family != AF_INET) return std::nullopt;
  return address;
}

// A socket made for this process alone: not inherited by its children.
SOCKET new_socket() {
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return s;
}

bool is_socket(std::intptr_t handle) {
  int type = 0;
  int len = sizeof type;
  // Succeeds only on a socket handle, which lets wait_any tell sockets from files and pipes.
  return ::getsockopt(as_socket(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// The user a process runs as, from its token; empty when it cannot be told.
std::vector<unsigned char> user_of_process(DWORD pid) {
  std::vector<unsigned char> out;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return out;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return out;
  Handle token_owner(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return out;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The SID bytes are copied out, so they outlive `buffer`.
  out.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + ::GetLengthSid(user));
  return out;
}

// The IPv4 TCP table with the owning process of every connection.
std::vector<MIB_TCPROW_OWNER_PID> tcp_table() {
  // Starts at 16 KiB. When the table does not fit, it grows to the reported size plus 4096,
  // because the table can grow between calls. It gives up with an empty table after four tries or
  // on any other error.
  std::vector<unsigned char> buffer(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    // Rows are copied out so that the raw buffer can be freed.
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
  }
  return {};
}

}  // namespace

// ---- SocketHandle --------------------------------------------------------

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  // A self-move is skipped; otherwise our own socket closes before the other's is taken.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void SocketHandle::close() {
  // -1 marks an empty handle, so a second close does nothing.
  if (handle_ >= 0) ::closesocket(as_socket(handle_));
  handle_ = -1;
}

// ---- TcpStream -----------------------------------------------------------

Result<TcpStream, std::error_code> TcpStream::connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  // Only loopback targets are accepted; any other fails before a socket is made. One deadline
  // covers the whole connect.
  if (!address.is_loopback()) return Err{error_of(std::errc::address_not_available)};
  const Deadline deadline = SteadyClock::now() + timeout;
  SOCKET s = new_socket();
  if (s == INVALID_SOCKET) return Err{last_error()};
  // From here `handle` owns the socket, so every early return closes it.
  SocketHandle handle(static_cast<std::intptr_t>(s));
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in target = to_sockaddr(address);
  // A non-blocking connect normally reports WSAEWOULDBLOCK. An immediate success skips the wait.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return Err{last_error()};
    // select, not WSAPoll: a refused connection shows in its error set at
    // once, where WSAPoll may keep waiting.
    for (;;) {
      if (stop_requested()) return Err{error_of(std::errc::interrupted)};
      const int wait = std::min(millis_until(deadline), STOP_SLICE_MS);
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // Splits milliseconds into seconds and microseconds: 1234 ms becomes {1, 234000}. Winsock
      // ignores select's first argument.
      timeval tv{wait / 1000, (wait % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &tv);
      if (ready < 0) return Err{last_error()};
      // Ready in either set ends the wait; SO_ERROR below tells success from failure.
      if (ready > 0) break;
      if (SteadyClock::now() >= deadline) return Err{error_of(std::errc::timed_out)};
    }
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) return Err{last_error()};
    // A nonzero SO_ERROR is the connect's failure, such as a refusal.
    if (so_error != 0) return Err{windows_error(static_cast<unsigned long>(so_error))};
  }
  return TcpStream(std::move(handle));
}

Result<std::size_t, std::error_code> TcpStream::read_some(char* data, std::size_t size, Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  // Bytes held in unread_ are served first, without touching the socket; the socket is read only
  // once they are used up.
  if (!unread_.empty()) {
    const std::size_t n = std::min(size, unread_.size());
    unread_.copy(data, n);
    unread_.erase(0, n);
    return n;
  }
  const SOCKET s = as_socket(handle_.get());
  const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  return transfer(s, POLLRDNORM, deadline, [&] { return ::recv(s, data, piece, 0); });
}

Result<void, std::error_code> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  return send_all(as_socket(handle_.get()), bytes, deadline);
}

// Sends everything, half-closes the sending side only if the send succeeded, then closes the
// socket either way and returns the send's result.
Result<void, std::error_code> TcpStream::write_last(std::string_view bytes, Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  const SOCKET s = as_socket(handle_.get());
  auto sent = send_all(s, bytes, deadline);
  if (sent) ::shutdown(s, SD_SEND);
  close();
  return sent;
}

std::optional<std::uint16_t> TcpStream::local_port() const {
  // Uses the address stored for an accepted stream; otherwise asks the socket.
  if (local_) return local_->port;
  auto end = end_of(as_socket(handle_.get()), false);
  if (!end) return std::nullopt;
  return ntohs(end->sin_port);
}

std::optional<std::uint16_t> TcpStream::peer_port() const {
  if (peer_) return peer_->port;
  auto end = end_of(as_socket(handle_.get()), true);
  if (!end) return std::nullopt;
  return ntohs(end->sin_port);
}

// The connection's other end is a row of the TCP table whose local end is
// our peer and whose remote end is us; its owning process must run as this
// process's user (the user in its token).
std::vector<bool> peers_are_own_user(const std::vector<const TcpStream*>& streams) {
  // Every entry starts false, and any failure along the way leaves it false.
  std::vector<bool> own(streams.size(), false);
  if (streams.empty()) return own;
  const auto table = tcp_table();
  if (table.empty()) return own;
  // Our own user is read once per process, at the first call.
  static const std::vector<unsigned char> own_user = user_of_process(::GetCurrentProcessId());
  if (own_user.empty()) return own;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const TcpStream& stream = *streams[i];
    const SOCKET s = as_socket(stream.handle_.get());
    auto ours = stream.local_ ? std::optional(to_sockaddr(*stream.local_)) : end_of(s, false);
    auto other = stream.peer_ ? std::optional(to_sockaddr(*stream.peer_)) : end_of(s, true);
    if (!ours || !other) continue;
    for (const MIB_TCPROW_OWNER_PID& row : table) {
      // The table keeps ports in network order in the low 16 bits.
      if (row.dwLocalAddr != other->sin_addr.s_addr || static_cast<u_short>(row.dwLocalPort) != other->sin_port ||
          row.dwRemoteAddr != ours->sin_addr.s_addr || static_cast<u_short>(row.dwRemotePort) != ours->sin_port)
        continue;
      const auto user = user_of_process(row.dwOwningPid);
      // Sizes are compared first. EqualSid takes non-const pointers, which is why const_cast is
      // used.
      own[i] = !user.empty() && user.size() == own_user.size() &&
               ::EqualSid(const_cast<unsigned char*>(user.data()), const_cast<unsigned char*>(own_user.data()));
      // The first matching row decides.
      break;
    }
  }
  return own;
}

// Sockets are waited on with WSAPoll. Any other handle (standard output, a
// pipe in its non-waiting mode) cannot be: it counts as ready after a short
// while, and the write that follows finds out whether there is room.
WaitOutcome wait_any(const std::vector<WaitItem>& items, Deadline deadline, bool stoppable) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(items.size());
  bool other = false;
  for (const WaitItem& item : items) {
    short events = 0;
    if (item.readable) events |= POLLRDNORM;
    if (item.writable) events |= POLLWRNORM;
    // Items that ask for nothing, or have a negative handle, are left out. If every item is left
    // out, the wait sleeps until the deadline or a stop.
    if (events == 0 || item.handle < 0) continue;
    if (is_socket(item.handle))
      entries.push_back({as_socket(item.handle), events, 0});
    else
      other = true;
  }
  // A non-socket cannot be polled, so the wait is cut to at most 10 ms.
  if (other) deadline = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(10));
  const WaitOutcome outcome = poll_until(entries, deadline, stoppable);
  // When a non-socket was present, a timeout counts as Ready for it.
  if (outcome == WaitOutcome::TimedOut && other) return WaitOutcome::Ready;
  return outcome;
}

std::vector<bool> readable_now(const std::vector<std::intptr_t>& handles) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(handles.size());
  for (std::intptr_t handle : handles) entries.push_back({as_socket(handle), POLLRDNORM, 0});
  // If the poll fails, every handle is reported readable, and the read that follows finds the real
  // state.
  std::vector<bool> readable(handles.size(), true);
  if (entries.empty()) return readable;
  if (::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), 0) < 0) return readable;
  // Any nonzero revents counts as readable, hang-up and error included.
  for (std::size_t i = 0; i < entries.size(); ++i) readable[i] = entries[i].revents != 0;
  return readable;
}

// ---- TcpListener ---------------------------------------------------------

Result<TcpListener, std::error_code> TcpListener::bind_loopback() {
  SOCKET s = new_socket();
  if (s == INVALID_SOCKET) return Err{last_error()};
  SocketHandle handle(static_cast<std::intptr_t>(s));
  // No other socket may take over the port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // Port 0 lets the system choose a port; getsockname then reads the chosen port back into
  // `local`.
  sockaddr_in local = to_sockaddr(SocketAddress{{127, 0, 0, 1}, 0});
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Err{last_error()};
  if (::listen(s, SOMAXCONN) != 0) return Err{last_error()};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Err{last_error()};
  return TcpListener(std::move(handle), from_sockaddr(local));
}

Result<SocketAddress, std::error_code> TcpListener::local_address() const {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  return local_;
}

WaitOutcome TcpListener::wait_acceptable(std::chrono::milliseconds timeout) const {
  if (!handle_.valid()) return WaitOutcome::Failed;
  // A negative timeout is clamped to zero, which gives a single poll.
  return wait_for(as_socket(handle_.get()), POLLRDNORM,
                  SteadyClock::now() + std::max(timeout, std::chrono::milliseconds(0)));
}

Result<TcpStream, std::error_code> TcpListener::accept() {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  sockaddr_in peer{};
  int len = sizeof peer;
  // The listener is non-blocking, so with no pending connection this fails with WSAEWOULDBLOCK,
  // returned as an error. wait_acceptable comes first.
  SOCKET s = ::accept(as_socket(handle_.get()), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) return Err{last_error()};
  // An accepted socket takes the listener's modes; it is made non-blocking
  // and kept from children all the same.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  SocketHandle handle(static_cast<std::intptr_t>(s));
  // Storing both addresses lets the port queries and peers_are_own_user skip system calls.
  if (peer.sin_family == AF_INET) return TcpStream(std::move(handle), local_, from_sockaddr(peer));
  return TcpStream(std::move(handle));
}

}  // namespace kiv::platform
