#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/fd_posix.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/stop_gate_posix.hpp"

namespace kiv::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(std::errc e) { return std::make_error_code(e); }

// Milliseconds until the deadline, rounded up so that a wait never ends
// before it, and bounded to what poll takes.
int millis_until(Deadline deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until `fd` shows one of `events` or the deadline passes. An
// interruption by a stop request ends the wait; any other is retried with the
// time that is left.
WaitOutcome wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, millis_until(deadline));
    if (ready < 0) {
      if (errno != EINTR) return WaitOutcome::Failed;
      if (stop_requested()) return WaitOutcome::Stopped;
      continue;
    }
    if (ready == 0) {
      if (SteadyClock::now() >= deadline) return WaitOutcome::TimedOut;
      continue;  // poll's millisecond rounding woke us a little early
    }
    // An error or hang-up is reported by the call that follows.
    return WaitOutcome::Ready;
  }
}

// The error of a wait that did not end in readiness.
std::error_code wait_error(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::TimedOut: return error_of(std::errc::timed_out);
    case WaitOutcome::Stopped: return error_of(std::errc::interrupted);
    default: return last_error();
  }
}

// Runs one recv or send until it moves bytes (or sees the peer's end),
// retrying interruptions and waiting for readiness while the socket would
// block.
template <class Op>
Result<std::size_t, std::error_code> transfer(int fd, short events, Deadline deadline, Op op) {
  for (;;) {
    ssize_t n = op();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      if (stop_requested()) return Err{error_of(std::errc::interrupted)};
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{last_error()};
    // A look with no time to wait (the listener's "anything more?") costs
    // one call, not a second one to poll.
    if (SteadyClock::now() >= deadline) return Err{error_of(std::errc::timed_out)};
    WaitOutcome waited = wait_for(fd, events, deadline);
    if (waited != WaitOutcome::Ready) return Err{wait_error(waited)};
  }
}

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

// Sends all of `bytes` with the `send` flags `flags`.
Result<void, std::error_code> send_all(int fd, std::string_view bytes, int flags, Deadline deadline) {
  while (!bytes.empty()) {
    auto sent = transfer(fd, POLLOUT, deadline, [&] { return ::send(fd, bytes.data(), bytes.size(), flags); });
    if (!sent) return Err{sent.error()};
    bytes.remove_prefix(*sent);
  }
  return {};
}

}  // namespace

// One end of a connection, as the system names it.
std::optional<sockaddr_in> end_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  if (rc != 0 || address.sin_family != AF_INET) return std::nullopt;
  return address;
}

// The two ends of one TCP socket, as that socket sees them.
struct SocketEnds {
  sockaddr_in own;
  sockaddr_in other;
};

// How many questions go to the kernel in one message: their answers must fit
// the diagnostics socket's receive buffer together.
constexpr std::size_t OWNER_QUESTIONS_AT_ONCE = 32;
constexpr std::size_t OWNER_ANSWER_BYTES = 1024;

struct OwnerQuestion {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The user owning each TCP socket of `sockets`, asked of the kernel's socket
// diagnostics: one exact lookup per socket (no listing of every socket), all
// of them sent in one message and their answers taken in one call. None
// where the kernel knows no such socket or the answer does not come.
std::vector<std::optional<std::uint32_t>> socket_owners(const std::vector<SocketEnds>& sockets) {
  // One diagnostics socket serves the process. Questions are numbered, so
  // that a late answer to one that gave up is not taken for the answer to a
  // later one.
  static std::mutex guard;
  static Fd diag;
  static std::uint32_t sequence = 0;
  alignas(nlmsghdr) static char answers[OWNER_QUESTIONS_AT_ONCE][OWNER_ANSWER_BYTES];
  const std::lock_guard lock(guard);
  std::vector<std::optional<std::uint32_t>> owners(sockets.size());
  if (!diag) diag = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return owners;
  for (std::size_t first = 0; first < sockets.size(); first += OWNER_QUESTIONS_AT_ONCE) {
    const std::size_t count = std::min(OWNER_QUESTIONS_AT_ONCE, sockets.size() - first);
    const std::uint32_t first_asked = sequence + 1;
    sequence += static_cast<std::uint32_t>(count);
    std::array<OwnerQuestion, OWNER_QUESTIONS_AT_ONCE> questions{};
    for (std::size_t i = 0; i < count; ++i) {
      const SocketEnds& ends = sockets[first + i];
      OwnerQuestion& q = questions[i];
      q.header.nlmsg_len = sizeof q;
      q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      q.header.nlmsg_flags = NLM_F_REQUEST;
      q.header.nlmsg_seq = first_asked + static_cast<std::uint32_t>(i);
      q.request.sdiag_family = AF_INET;
      q.request.sdiag_protocol = IPPROTO_TCP;
      q.request.idiag_states = ~0u;
      q.request.id.idiag_sport = ends.own.sin_port;
      q.request.id.idiag_dport = ends.other.sin_port;
      q.request.id.idiag_src[0] = ends.own.sin_addr.s_addr;
      q.request.id.idiag_dst[0] = ends.other.sin_addr.s_addr;
      q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto bytes = static_cast<ssize_t>(count * sizeof(OwnerQuestion));
    if (::sendto(diag.get(), questions.data(), static_cast<std::size_t>(bytes), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != bytes)
      return owners;
    // The kernel answers every question of the message, a failed lookup with
    // an error, before the send returns; the deadline only guards against a
    // kernel that does not.
    const Deadline deadline = SteadyClock::now() + std::chrono::seconds(1);
    std::array<iovec, OWNER_QUESTIONS_AT_ONCE> pieces{};
    std::array<mmsghdr, OWNER_QUESTIONS_AT_ONCE> received{};
    std::size_t answered = 0;
    while (answered < count) {
      const std::size_t room = count - answered;
      for (std::size_t i = 0; i < room; ++i) {
        pieces[i] = {answers[i], OWNER_ANSWER_BYTES};
        received[i] = {};
        received[i].msg_hdr.msg_iov = &pieces[i];
        received[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(diag.get(), received.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (wait_for(diag.get(), POLLIN, deadline) != WaitOutcome::Ready) return owners;
        continue;
      }
      if (got <= 0) return owners;
      for (int n = 0; n < got; ++n) {
        const auto length = received[static_cast<std::size_t>(n)].msg_len;
        if (length < sizeof(nlmsghdr)) return owners;  // cut short: nothing after it can be trusted
        const auto* header = reinterpret_cast<const nlmsghdr*>(answers[n]);
        const std::uint32_t index = header->nlmsg_seq - first_asked;
        if (index >= count) continue;  // a late answer to an earlier question
        ++answered;
        if (!NLMSG_OK(header, length) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          continue;
        const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        const SocketEnds& ends = sockets[first + index];
        // The lookup is exact; a socket of other ends is no answer.
        if (found->id.idiag_sport != ends.own.sin_port || found->id.idiag_dport != ends.other.sin_port ||
            found->id.idiag_src[0] != ends.own.sin_addr.s_addr || found->id.idiag_dst[0] != ends.other.sin_addr.s_addr)
          continue;
        owners[first + index] = found->idiag_uid;
      }
    }
  }
  return owners;
}

// ---- SocketHandle --------------------------------------------------------

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void SocketHandle::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// ---- TcpStream -----------------------------------------------------------

Result<TcpStream, std::error_code> TcpStream::connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  if (!address.is_loopback()) return Err{error_of(std::errc::address_not_available)};
  const Deadline deadline = SteadyClock::now() + timeout;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Err{last_error()};
  // The frame goes out in two writes; without this the second could wait
  // for the acknowledgement of the first.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_in target = to_sockaddr(address);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    // An interrupted non-blocking connect goes on in the background, exactly
    // like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return Err{last_error()};
    WaitOutcome waited = wait_for(fd.get(), POLLOUT, deadline);
    if (waited != WaitOutcome::Ready) return Err{wait_error(waited)};
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return Err{last_error()};
    if (so_error != 0) return Err{std::error_code(so_error, std::system_category())};
  }
  return TcpStream(SocketHandle(fd.release()));
}

Result<std::size_t, std::error_code> TcpStream::read_some(char* data, std::size_t size,
                                                          Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  if (!unread_.empty()) {
    const std::size_t n = std::min(size, unread_.size());
    unread_.copy(data, n);
    unread_.erase(0, n);
    return n;
  }
  const int fd = static_cast<int>(handle_.get());
  return transfer(fd, POLLIN, deadline, [&] { return ::recv(fd, data, size, 0); });
}

Result<void, std::error_code> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  return send_all(static_cast<int>(handle_.get()), bytes, MSG_NOSIGNAL, deadline);
}

Result<void, std::error_code> TcpStream::write_last(std::string_view bytes, Deadline deadline) {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  // Held back by MSG_MORE, the last piece goes out with the end that the
  // shutdown sends: the peer is woken once, not once for the bytes and again
  // for the end. The shutdown comes before the close because a close with
  // unread bytes (a late withdrawal) resets the connection and would throw
  // away what is still held back.
  const int fd = static_cast<int>(handle_.get());
  auto sent = send_all(fd, bytes, MSG_NOSIGNAL | MSG_MORE, deadline);
  if (sent) ::shutdown(fd, SHUT_WR);
  close();
  return sent;
}

std::optional<std::uint16_t> TcpStream::local_port() const {
  if (local_) return local_->port;
  auto end = end_of(static_cast<int>(handle_.get()), false);
  if (!end) return std::nullopt;
  return ntohs(end->sin_port);
}

std::optional<std::uint16_t> TcpStream::peer_port() const {
  if (peer_) return peer_->port;
  auto end = end_of(static_cast<int>(handle_.get()), true);
  if (!end) return std::nullopt;
  return ntohs(end->sin_port);
}

std::vector<bool> peers_are_own_user(const std::vector<const TcpStream*>& streams) {
  std::vector<bool> own(streams.size(), false);
  // The socket at the other end has their end as its own.
  std::vector<SocketEnds> theirs;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const TcpStream& stream = *streams[i];
    const int fd = static_cast<int>(stream.handle_.get());
    auto ours = stream.local_ ? std::optional(to_sockaddr(*stream.local_)) : end_of(fd, false);
    auto other = stream.peer_ ? std::optional(to_sockaddr(*stream.peer_)) : end_of(fd, true);
    if (!ours || !other) continue;
    theirs.push_back({*other, *ours});
    asked.push_back(i);
  }
  if (theirs.empty()) return own;
  const auto owners = socket_owners(theirs);
  // This program never changes its user: asked once.
  static const uid_t own_user = ::geteuid();
  for (std::size_t k = 0; k < asked.size(); ++k) own[asked[k]] = owners[k] && *owners[k] == own_user;
  return own;
}

WaitOutcome wait_any(const std::vector<WaitItem>& items, Deadline deadline, bool stoppable) {
  std::vector<pollfd> entries;
  entries.reserve(items.size());
  for (const WaitItem& item : items) {
    short events = 0;
    if (item.readable) events |= POLLIN;
    if (item.writable) events |= POLLOUT;
    if (events != 0 && item.handle >= 0) entries.push_back({static_cast<int>(item.handle), events, 0});
  }
  // A stop request that comes after the look at the flag is held until the
  // wait, which it then ends at once: a wait of an hour is not begun with a
  // request already in.
  const StopSignalGate gate(stoppable, StopSignalGate::Inside::StopsOpen);
  for (;;) {
    if (stoppable && stop_requested()) return WaitOutcome::Stopped;
    const int ready = gate.wait(entries.data(), entries.size(), deadline - SteadyClock::now());
    if (ready < 0) {
      if (errno != EINTR) return WaitOutcome::Failed;
      continue;
    }
    if (ready > 0) return WaitOutcome::Ready;
    if (SteadyClock::now() >= deadline) return WaitOutcome::TimedOut;
  }
}

std::vector<bool> readable_now(const std::vector<std::intptr_t>& handles) {
  std::vector<pollfd> entries;
  entries.reserve(handles.size());
  for (std::intptr_t handle : handles) entries.push_back({static_cast<int>(handle), POLLIN, 0});
  int ready = -1;
  do ready = ::poll(entries.data(), entries.size(), 0);
  while (ready < 0 && errno == EINTR && !stop_requested());
  std::vector<bool> readable(handles.size(), true);
  if (ready < 0) return readable;
  for (std::size_t i = 0; i < entries.size(); ++i) readable[i] = entries[i].revents != 0;
  return readable;
}

// ---- TcpListener ---------------------------------------------------------

Result<TcpListener, std::error_code> TcpListener::bind_loopback() {
  // Non-blocking, so that an accept after a connection was withdrawn between
  // the wait and the accept returns instead of hanging.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Err{last_error()};
  sockaddr_in local = to_sockaddr(SocketAddress{{127, 0, 0, 1}, 0});
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return Err{last_error()};
  if (::listen(fd.get(), SOMAXCONN) != 0) return Err{last_error()};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return Err{last_error()};
  return TcpListener(SocketHandle(fd.release()), from_sockaddr(local));
}

Result<SocketAddress, std::error_code> TcpListener::local_address() const {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  return local_;
}

WaitOutcome TcpListener::wait_acceptable(std::chrono::milliseconds timeout) const {
  if (!handle_.valid()) return WaitOutcome::Failed;
  return wait_for(static_cast<int>(handle_.get()), POLLIN, SteadyClock::now() + std::max(timeout, std::chrono::milliseconds(0)));
}

Result<TcpStream, std::error_code> TcpListener::accept() {
  if (!handle_.valid()) return Err{error_of(std::errc::bad_file_descriptor)};
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(static_cast<int>(handle_.get()), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The socket is bound to one address, so an accepted connection's own
    // end is the listener's.
    if (fd >= 0 && peer.sin_family == AF_INET) return TcpStream(SocketHandle(fd), local_, from_sockaddr(peer));
    if (fd >= 0) return TcpStream(SocketHandle(fd));
    if (errno == EINTR && !stop_requested()) continue;
    return Err{last_error()};
  }
}

}  // namespace kiv::platform
