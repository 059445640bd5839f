#include <arpa/inet.h>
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
#include <utility>

#include "platform/fd_posix.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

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

sockaddr_in to_sockaddr(const SocketAddress& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  std::uint32_t host = (std::uint32_t{address.ip[0]} << 24) | (std::uint32_t{address.ip[1]} << 16) |
                       (std::uint32_t{address.ip[2]} << 8) | std::uint32_t{address.ip[3]};
  out.sin_addr.s_addr = htonl(host);
  return out;
}

SocketAddress from_sockaddr(const sockaddr_in& in) {
  std::uint32_t host = ntohl(in.sin_addr.s_addr);
  SocketAddress out;
  out.ip = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
            static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  out.port = ntohs(in.sin_port);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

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
  return TcpStream(fd.release());
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() { close_fd(fd_); }

void TcpStream::close() { close_fd(fd_); }

Result<std::size_t, std::error_code> TcpStream::read_some(char* data, std::size_t size,
                                                          Deadline deadline) {
  if (fd_ < 0) return Err{error_of(std::errc::bad_file_descriptor)};
  for (;;) {
    ssize_t got = ::recv(fd_, data, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) {
      if (stop_requested()) return Err{error_of(std::errc::interrupted)};
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{last_error()};
    WaitOutcome waited = wait_for(fd_, POLLIN, deadline);
    if (waited != WaitOutcome::Ready) return Err{wait_error(waited)};
  }
}

Result<void, std::error_code> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  if (fd_ < 0) return Err{error_of(std::errc::bad_file_descriptor)};
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) {
      if (stop_requested()) return Err{error_of(std::errc::interrupted)};
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{last_error()};
    WaitOutcome waited = wait_for(fd_, POLLOUT, deadline);
    if (waited != WaitOutcome::Ready) return Err{wait_error(waited)};
  }
  return {};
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
  return TcpListener(fd.release());
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() { close_fd(fd_); }

Result<SocketAddress, std::error_code> TcpListener::local_address() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Err{last_error()};
  if (local.sin_family != AF_INET) return Err{error_of(std::errc::address_family_not_supported)};
  return from_sockaddr(local);
}

WaitOutcome TcpListener::wait_acceptable(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return WaitOutcome::Failed;
  return wait_for(fd_, POLLIN, SteadyClock::now() + std::max(timeout, std::chrono::milliseconds(0)));
}

Result<TcpStream, std::error_code> TcpListener::accept() {
  if (fd_ < 0) return Err{error_of(std::errc::bad_file_descriptor)};
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return TcpStream(fd);
    if (errno == EINTR && !stop_requested()) continue;
    return Err{last_error()};
  }
}

}  // namespace kiv::platform
