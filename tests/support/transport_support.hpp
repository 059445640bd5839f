#pragma once
// Helpers of the message transport tests: registry rows written by hand,
// process ids that are known to be dead, and raw reads of a connection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "support/harness.hpp"
#include "registry/records.hpp"
#include "transport/spool.hpp"

namespace kiv::testing {

// One frame stored as the listener stores a group of them
// (store_frame_messages), `withdrawn` asked for it alone.
SpoolResult<FrameStored> store_frame_message(sqlite::Database& spool, const std::filesystem::path& perch,
                                             std::string_view from, std::string_view body, std::uint16_t sender_port,
                                             const std::function<bool()>& withdrawn);

// Writes (or replaces) a row of `<kivery>/.registry` with any pid value.
void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid);

// The 4 length bytes of a frame announcing `n` payload bytes.
std::string length_prefix(std::uint32_t n);

// The line a listener prints for a message, the body already escaped.
std::string msg_line(std::string_view from, std::string_view escaped_body);

// ---- The bytes a long message is printed as -----------------------------------
//
// The reference for the listener's printing, which escapes, cuts and writes a
// line a block at a time: the escaped body and the whole line built in
// memory first, then cut into parts, as the listener printed it before.

// The body escaped character by character.
std::string escaped_whole(std::string_view body);
// The output for a whole line: the line and a line feed for a Dazeza
// (`psyche`), else its parts of at most 400 bytes, each with a line feed.
std::string output_of_whole_line(std::string_view line, bool psyche);
// The text with every chunk id (id="<8 lower-case hex digits>") made
// id="", for comparing outputs whose ids come from the clock.
std::string without_chunk_ids(std::string_view text);
// A body of at least `size` bytes made of everything the escaping and the
// cutting treat apart: each escaped character, line breaks (CR LF among
// them), other control characters, tabs and apostrophes, 2-, 3- and 4-byte
// characters, entities and tags written out as text, and plain runs of
// varied length, so that cuts fall everywhere among them. The same `seed`
// gives the same body.
std::string every_kind_body(std::size_t size, unsigned seed);

// Everything the peer sends until it closes (or `timeout` passes).
std::string read_until_closed(platform::TcpStream& stream, std::chrono::milliseconds timeout = HUNG_AFTER);

// Half a connection's frame deadline (FRAME_IO_TIMEOUT) as this suite
// stretches it, and at most HUNG_AFTER: a step held up by a stalled peer
// until that peer's deadline, or by any far deadline, takes longer; one that
// nothing held up does not, however busy the machine.
std::chrono::milliseconds held_up_after();

// A perch folder holding a full record of its own name (mode "listen",
// session "sess" unless given) and, unless `ready` is false, a `ready` file.
struct PerchSpec {
  PidValue pid{0u};
  PerchState state = PerchState::Listener;
  bool ready = true;
  std::optional<std::uint32_t> parent_pid{};
  std::string session_id = "sess";
};
std::filesystem::path write_perch(const std::filesystem::path& dir, const PerchSpec& spec);

// The pending rows of the spool in a perch folder as "<sender>|<body>".
std::vector<std::string> pending_rows(const std::filesystem::path& perch);

// Damages the spool in a perch folder as a failing disk would: once its WAL
// is copied into the file, the head of the root page of the table or index
// `btree` is overwritten with zeros, which no kind of page has.
void damage_spool_page(const std::filesystem::path& perch, std::string_view btree);

// The pid of a child that has already ended and been reaped.
std::uint32_t dead_pid();

// Whose own-process check a stand-in must pass: that of the `kiv` binary
// (a command run through it), or that of this test program (library code
// called in this process).
enum class Checker { Binary, ThisProcess };

// A process that passes the own-process check as the listener of `id`, and
// touches nothing of the test's home: `kiv poll <id> listen` in a home of its
// own, or this test program run as `<tests> poll <id> listen`, idle. Killed
// when the stand-in goes.
class ListenerStandIn {
 public:
  ListenerStandIn(std::string_view id, Checker checker);
  ~ListenerStandIn();
  ListenerStandIn(const ListenerStandIn&) = delete;
  ListenerStandIn& operator=(const ListenerStandIn&) = delete;
  std::uint32_t pid() const;
  // The exit code once it has ended (-1 for a signal), or absent.
  std::optional<int> wait(std::chrono::milliseconds timeout = HUNG_AFTER);

 private:
  std::unique_ptr<KivHome> home_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A listener (or any command of the binary) run as Claude Code's Monitor runs
// it: its standard output a Unix socket that the test reads, as Node.js makes
// a child's pipes on Linux, so that the program takes its reader for a host
// that passes lines on as it sees fit. A probe of the test program connects
// to the test's socket, makes it standard output and becomes the binary;
// standard error is the process's own, as ever.
class HostStream {
 public:
  HostStream(const KivHome& home, std::vector<std::string> args, const RunOptions& options = {});
  ~HostStream();
  HostStream(HostStream&& other) noexcept;
  HostStream& operator=(HostStream&&) = delete;
  BackgroundProcess& process() { return *process_; }
  platform::Pid pid() const { return process_->pid(); }
  // The next whole line the binary wrote, without its line feed; absent at
  // the end of the stream or when the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = HUNG_AFTER);
  // How many bytes the binary has written that the host has not read.
  std::size_t unread() const;
  // The host goes away: its end of the stream is closed.
  void close();

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int stream_ = -1;
  std::string buffered_;
};

// A process that does nothing until it is killed, which happens when the
// returned one goes: this test program, idle, a stranger to every check of
// the program's own processes. A record may name it for as long as the test
// holds it, where a `sleep` could end first under a slow test.
std::unique_ptr<BackgroundProcess> idle_process();

// A process that passes the own-process check as the Dazeza wrapper of
// `self_id`: this test program run as `<tests> _psyche-wrapper <self id> 300
// 1 <session name> 0`, idle. Killed when the stand-in goes.
class WrapperStandIn {
 public:
  explicit WrapperStandIn(std::string_view self_id);
  std::uint32_t pid() const;
  std::optional<int> wait(std::chrono::milliseconds timeout = HUNG_AFTER);

 private:
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace kiv::testing
