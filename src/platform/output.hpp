#pragma once
// The program's standard output for a loop that must never wait on its
// reader: a listener whose reader is slow or stopped still takes its
// senders' frames while its lines wait for room.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kiv::platform {

enum class OutputWrite {
  Written,  // some bytes went out (perhaps not all)
  Blocked,  // no room now: wait for the handle to become writable
  Closed,   // the output cannot be written any more (its reader has gone)
};

// Who reads the output.
enum class OutputReader {
  // A host that runs this program and passes its output on as it sees fit,
  // dropping what it will (Claude Code's Monitor): a socket on POSIX, the
  // way Node.js reads its children, and any pipe on Windows, where Node.js's
  // pipes cannot be told from a shell's.
  Host,
  // Another program through a pipe (a shell's pipeline), which reads what it
  // wants of what it is given.
  Program,
  // A terminal or a file, which keeps every byte.
  Keeper,
};

class StandardOutput {
 public:
  // Standard output, opened so that a write never waits for room: a pipe or
  // a terminal through a description of its own (the one it shares with
  // other processes keeps its mode), a socket with sends that do not wait
  // (its mode, which others share, stays as it is). A regular file, or an
  // output that cannot be opened so, is written as it is; it never waits
  // long.
  static StandardOutput open();

  StandardOutput(StandardOutput&& other) noexcept;
  StandardOutput& operator=(StandardOutput&& other) noexcept;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  ~StandardOutput();

  // Writes a prefix of `bytes` without waiting; `written` says how long.
  OutputWrite write_some(std::string_view bytes, std::size_t& written);
  // The handle to wait on for room.
  std::intptr_t handle() const { return fd_; }
  OutputReader reader() const { return reader_; }
  // How many of the bytes written are still in a pipe, unread, its reader
  // gone or not; absent for any other output, and where it cannot be told.
  std::optional<std::size_t> unread_bytes() const;
  // Whether some of what was written is still unread: a Unix socket counts
  // the memory its unread writes hold (nothing once all is read), a pipe
  // the bytes left in it. Absent where it cannot be told: a file or a
  // terminal, a TCP socket (whose count is of what the other system has not
  // acknowledged, whether its reader has read it or not), and a Windows pipe,
  // whose writing end is not told.
  std::optional<bool> holds_unread() const;

 private:
  enum class Kind { OwnDescription, Socket, AsItIs };
  // Where a pipe or a socket cannot be given a mode of its own (Windows),
  // this output's own writer writes to it without waiting long: a thread of
  // it writes a pipe, and sends to a socket are made only once it has room.
  struct Writer;
  struct WriterDeleter {
    void operator()(Writer* writer) const;
  };
  StandardOutput(int fd, Kind kind, OutputReader reader) : fd_(fd), kind_(kind), reader_(reader) {}
  int fd_ = -1;
  Kind kind_ = Kind::AsItIs;
  OutputReader reader_ = OutputReader::Keeper;
  std::unique_ptr<Writer, WriterDeleter> writer_;
};

}  // namespace kiv::platform
