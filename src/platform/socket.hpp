#pragma once
// TCP on the IPv4 loopback interface: a listening socket with a port chosen
// by the system, and connected streams whose every wait has a deadline.
//
// Descriptors are close-on-exec, so children never keep a perch's socket
// open. Waits that a stop request interrupts return at once, so the owner can
// notice `stop_requested()`; other interruptions are retried.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kiv::platform {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// An IPv4 address with a port.
struct SocketAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  // "127.0.0.1:4242".
  std::string to_string() const;
  // Four decimal octets, a colon and a decimal port, nothing around them.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The four octets as one number, the first the highest (the system's
  // address in host order), and the address of such a number and a port.
  std::uint32_t ip_number() const;
  static SocketAddress of_number(std::uint32_t ip, std::uint16_t port);
  // 127.0.0.0/8: the only addresses this program ever connects to.
  bool is_loopback() const { return ip[0] == 127; }
  bool operator==(const SocketAddress&) const = default;
};

enum class WaitOutcome { Ready, TimedOut, Stopped, Failed };

// One handle of a wait on several at once.
struct WaitItem {
  std::intptr_t handle = -1;
  bool readable = false;  // wait until it can be read (or accepted from)
  bool writable = false;  // wait until it can be written
};

// Waits until one of the items is ready (or has failed or closed: the call
// that follows reports that) or the deadline passes. A stop request ends the
// wait (Stopped), one that came before the call included, unless
// `stoppable` is false: a process at its end still waits for its peers.
WaitOutcome wait_any(const std::vector<WaitItem>& items, Deadline deadline, bool stoppable = true);

// Which of `handles` can be read at once (or have failed or closed: the read
// tells which), in one look at them all that never waits. Every one of them
// when the look itself fails.
std::vector<bool> readable_now(const std::vector<std::intptr_t>& handles);

// The system handle that a socket object owns: moved, never copied, closed
// when its owner goes.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(std::intptr_t handle) : handle_(handle) {}
  SocketHandle(SocketHandle&& other) noexcept : handle_(other.release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { close(); }

  std::intptr_t get() const { return handle_; }
  bool valid() const { return handle_ >= 0; }
  std::intptr_t release() {
    std::intptr_t h = handle_;
    handle_ = -1;
    return h;
  }
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// One connected TCP stream, non-blocking underneath; reads and writes wait
// with poll until their deadline.
class TcpStream {
 public:
  // Connects within `timeout`. Refuses an address outside the loopback range
  // with `address_not_available` without opening a socket.
  static Result<TcpStream, std::error_code> connect(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout);

  // Up to `size` bytes; 0 means the peer has closed its side. Fails with
  // `timed_out` at the deadline and `interrupted` on a stop request. Bytes
  // given back by `unread` come first.
  Result<std::size_t, std::error_code> read_some(char* data, std::size_t size, Deadline deadline);
  // Gives back bytes that a read took past what its caller wanted, so that
  // the next reads return them before anything still in the socket.
  void unread(std::string_view bytes) { unread_.insert(0, bytes); }
  bool has_unread() const { return !unread_.empty(); }
  // All of `bytes`, or the first error (`timed_out`, `interrupted`, `broken_pipe`, ...).
  // A closed peer never raises a signal.
  Result<void, std::error_code> write_all(std::string_view bytes, Deadline deadline);
  // All of `bytes` as the last of the stream, then closes it: the bytes
  // leave together with the stream's end, one segment rather than two, and
  // reach the peer even when it sent bytes this side never read.
  // Errors as `write_all`; the stream is closed either way.
  Result<void, std::error_code> write_last(std::string_view bytes, Deadline deadline);
  void close() {
    handle_.close();
    local_.reset();
    peer_.reset();
    unread_.clear();
  }
  bool is_open() const { return handle_.valid(); }
  std::intptr_t handle() const { return handle_.get(); }

  // The ports of the connection's two ends.
  std::optional<std::uint16_t> local_port() const;
  std::optional<std::uint16_t> peer_port() const;

 private:
  friend class TcpListener;
  friend std::vector<bool> peers_are_own_user(const std::vector<const TcpStream*>& streams);
  explicit TcpStream(SocketHandle handle) : handle_(std::move(handle)) {}
  TcpStream(SocketHandle handle, SocketAddress local, SocketAddress peer)
      : handle_(std::move(handle)), local_(local), peer_(peer) {}
  SocketHandle handle_;
  // The ends as an accept learnt them, so that they need not be asked again.
  std::optional<SocketAddress> local_, peer_;
  std::string unread_;
};

// Whether the process at the other end of each loopback connection runs as
// this process's own user, by the kernel's socket diagnostics (false also
// when that cannot be told); the kernel is asked about all of them at once,
// as a listener checks every connection it took in one round together.
std::vector<bool> peers_are_own_user(const std::vector<const TcpStream*>& streams);

// A listening socket bound to 127.0.0.1 on a port the system chooses.
class TcpListener {
 public:
  static Result<TcpListener, std::error_code> bind_loopback();

  Result<SocketAddress, std::error_code> local_address() const;
  // Waits up to `timeout` (0 returns at once) for a connection to accept.
  WaitOutcome wait_acceptable(std::chrono::milliseconds timeout) const;
  // Takes one waiting connection; never blocks (`resource_unavailable_try_again`
  // when none is waiting).
  Result<TcpStream, std::error_code> accept();
  std::intptr_t handle() const { return handle_.get(); }

 private:
  TcpListener(SocketHandle handle, SocketAddress local) : handle_(std::move(handle)), local_(local) {}
  SocketHandle handle_;
  SocketAddress local_;
};

}  // namespace kiv::platform
