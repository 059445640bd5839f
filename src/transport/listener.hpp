#pragma once
// The TCP listener of a perch: a loopback socket on a port the system picks,
// registered under the perch id so that senders can find it. Its owner (the
// `poll` command) calls `recv_blocking_until` again and again; each call
// takes at most one connection and yields the payload of its frame.
//
// When the listener goes (normally or while its owner unwinds) it removes its
// registry row and rewrites the flat perch record's `pid` to "BUSY", so that
// senders fall back to the spool; a disarmed listener leaves both alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/socket.hpp"

namespace kiv {

inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

// A frame read whole, its connection still open: the sender waits on it for
// the receipt, which `acknowledge_frame` sends once the message is safe.
// Dropping the frame unanswered leaves the message with its sender.
struct ReceivedFrame {
  std::string payload;
  platform::TcpStream connection;
};

// Sends the receipt (a sender that has gone is no error) and closes.
void acknowledge_frame(ReceivedFrame& frame);

class Listener {
 public:
  // Refuses an id that is not a well-formed perch id. Errors: "Failed to bind
  // TCP listener: {}", "Failed to get local address: {}", "Failed to register
  // address: {}". Stops the program when the kivery folder cannot be made.
  static Result<Listener, std::string> bind(std::string_view id, std::chrono::milliseconds accept_timeout);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Waits at most the smaller of the accept timeout and the time left to the
  // deadline (no wait once it has passed), then takes one connection. Only a
  // whole, well-formed frame yields text; everything else, a stop request
  // included, yields nothing. The frame is acknowledged at once: the caller
  // holds the message from here on.
  std::optional<std::string> recv_blocking_until(platform::Deadline deadline);
  // Takes one waiting connection and reads its frame, giving the peer at
  // most FRAME_IO_TIMEOUT to send it; the frame is acknowledged and the
  // connection closed either way.
  std::optional<std::string> accept_one();

  // The same two, leaving the frame unacknowledged for a caller that makes
  // its message safe first.
  std::optional<ReceivedFrame> recv_frame_until(platform::Deadline deadline);
  std::optional<ReceivedFrame> accept_frame();

  // From now on the end of the listener leaves the registry row and the
  // perch record alone (a successor takes the perch over).
  void disarm() { disarmed_ = true; }

  const std::string& id() const { return id_; }
  const std::filesystem::path& kivery_root() const { return kivery_root_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> accept_timeout_ms() const { return accept_timeout_ms_; }
  bool disarmed() const { return disarmed_; }
  const platform::TcpListener& socket() const { return socket_; }

 private:
  Listener(std::string id, std::filesystem::path kivery_root, std::filesystem::path info_path,
           std::uint32_t accept_timeout_ms, platform::TcpListener socket);

  std::string id_;
  std::filesystem::path kivery_root_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> accept_timeout_ms_;
  platform::TcpListener socket_;
  bool disarmed_ = false;
};

// Whether a connection waits on the listening socket within `timeout_ms`
// (0 returns at once; a negative value counts as 0).
bool wait_readable(const platform::TcpListener& socket, std::int32_t timeout_ms);

}  // namespace kiv
