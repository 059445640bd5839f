#pragma once
// The TCP listener of a perch: a loopback socket on a port the system picks,
// registered under the perch id so that senders can find it.
//
// It serves its connections side by side, in its owner's one loop: each
// connection has a buffer and a deadline of its own, so that a peer that
// sends nothing, or a byte a second, holds up no other sender, and at most
// MAX_OPEN_CONNECTIONS are open at once (the oldest that sent nothing is
// dropped first). A connection from another user's process is closed unread.
//
// When the listener goes (normally or while its owner unwinds) it removes its
// registry row and rewrites the flat perch record's `pid` to "BUSY", so that
// senders fall back to the spool; a disarmed listener leaves both alone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fs.hpp"
#include "platform/socket.hpp"
#include "transport/protocol.hpp"
#include "transport/sqlite.hpp"

namespace kiv {

inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

// How many connections a listener keeps open at once.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;

// A frame read whole, its connection still open: the sender waits on it for
// the receipt, which `acknowledge_frame` sends once the message is safe.
// Dropping the frame unanswered leaves the message with its sender.
struct ReceivedFrame {
  std::string payload;
  platform::TcpStream connection;
  std::uint16_t sender_port = 0;  // the port the sender wrote from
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

  // Waits until there is something for take_frames, `deadline` passes, or
  // one accept timeout has gone by, whichever comes first; never past the
  // deadline of an open connection. With `writable`, also until that handle
  // can be written. A stop request ends it (Stopped) unless `stoppable` is
  // false.
  platform::WaitOutcome wait(platform::Deadline deadline, std::optional<std::intptr_t> writable = std::nullopt,
                             bool stoppable = true);

  // Everything that needs no waiting: takes the connections waiting on the
  // socket (closing those of other users unread), reads what has arrived on
  // the open ones, and drops those past their deadline or sending what is
  // no frame. The frames read whole since the last call, unacknowledged.
  std::vector<ReceivedFrame> take_frames();

  // A connection is open or waits to be taken.
  bool busy() const;

  // Waits as `wait` does, then yields the payload of one whole frame, or
  // nothing; the frame is acknowledged at once: the caller holds the message
  // from here on. Frames read beyond the first wait for the next call.
  std::optional<std::string> recv_blocking_until(platform::Deadline deadline);
  // The frame itself, unacknowledged, for a caller that makes its message
  // safe first.
  std::optional<ReceivedFrame> recv_frame_until(platform::Deadline deadline);

  // From now on the end of the listener leaves the registry row and the
  // perch record alone (a successor takes the perch over).
  void disarm() { disarmed_ = true; }
  // Removes the registry row now, ahead of the end (which then only marks
  // the perch record): senders that look the perch up from here on spool.
  void unregister();

  const std::string& id() const { return id_; }
  const std::filesystem::path& kivery_root() const { return kivery_root_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> accept_timeout_ms() const { return accept_timeout_ms_; }
  bool disarmed() const { return disarmed_; }
  const platform::TcpListener& socket() const { return socket_; }

 private:
  // A connection whose frame is still coming in.
  struct Incoming {
    platform::TcpStream stream;
    FrameReader reader;
    // Every connection has the same time to send its frame, so the oldest
    // is the one with the nearest deadline.
    platform::Deadline deadline;
  };

  Listener(std::string id, std::filesystem::path kivery_root, std::filesystem::path info_path,
           std::uint32_t accept_timeout_ms, platform::TcpListener socket, sqlite::Database registry);
  // `deadline`, or sooner: a wait lasts one accept time-out at most.
  platform::Deadline round_end(platform::Deadline deadline) const;
  // Takes and reads what needs no waiting; whole frames go to `whole_`.
  void collect();
  void accept_waiting();
  void make_room();
  // Reads what has arrived; false when the connection is done with (its
  // frame whole, or dropped).
  bool read_arrived(Incoming& connection);

  std::string id_;
  std::filesystem::path kivery_root_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> accept_timeout_ms_;
  platform::TcpListener socket_;
  bool disarmed_ = false;
  bool registered_ = true;
  // The connection the row was written on, kept for its removal, and the
  // file it was written to: a registry replaced since is written anew.
  std::optional<sqlite::Database> registry_;
  std::optional<platform::FileIdentity> registry_file_;
  std::vector<Incoming> open_;
  std::deque<ReceivedFrame> whole_;
};

}  // namespace kiv
