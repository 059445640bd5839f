#pragma once
// The `poll` command, the listener of one perch: it registers the perch,
// waits for deliveries (TCP frames, spooled rows, inbox files) and prints one
// event line per message on standard output. A Self's listener also fires
// the Self's due alarms and announces the Self's drop files to its Dazeza.
// With `--once` it ends after one printed event (the Dazeza wrapper's inner
// poll); with `--pulse-interval` N it prints "PULSE_TRIGGER" and ends after N
// seconds without a message. The wrapper's poll (`--once` with
// KIV_UNDER_WRAPPER=1) leaves the message it printed pending in the spool
// and names its row on standard error ("HELD_ROW:<id>"): the wrapper marks
// it delivered when its turn is done.
//
// A frame's message is stored in the perch's spool before its sender is
// answered, and printed from there. Delivery is at least once: a message
// leaves its spool row or its inbox file only after its line is printed, so
// a listener killed at any moment loses nothing and may print its last
// message again in the next run. Its lines go out without ever waiting on
// the reader: while the reader is slow, senders are still served. A stream
// (no `--once`) that is stopped, or whose reader goes, gives the messages it
// printed in its last seconds back to the spool: its reader may have stopped
// reading before the listener learnt of it.
//
// When a newer program file of the plugin is installed, a listener outside
// the wrapper becomes that program in its own process, so that whoever
// reads its output reads on; on a system that cannot do that it keeps its
// program until it ends.
//
// The `setup` command makes the same registration without listening.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "platform/socket.hpp"
#include "registry/records.hpp"

namespace kiv::poll {

// The bare line that wakes a Dazeza wrapper when its period has passed.
inline constexpr std::string_view PULSE_LINE = "PULSE_TRIGGER";


// A drop file of a Self: kind "commune" or "signoff", and its absolute path
// with forward slashes.
struct DropFile {
  std::string kind;
  std::string path;
  bool operator==(const DropFile&) const = default;
};

// The drop files "<dir>/.claude/<id>-commune.md" and "-signoff.md" that exist
// now, commune first. A path holding a control character or bytes that are
// not UTF-8 is left out: it could not be announced on one line as it is.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, const PerchId& id);

// The drops to announce now: those not announced since they last appeared.
// Paths absent from `drops` are forgotten, so a drop file that comes back is
// announced again.
std::vector<DropFile> dedupe_drops(std::set<std::string>& emitted, const std::vector<DropFile>& drops);

// When one listening pass stops waiting: now plus the timeout, or earlier
// when the next alarm (Unix seconds) falls due before. Saturates at the
// clock's end instead of wrapping.
platform::Deadline compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch);

// The arguments (after the program name) of the successor after a program
// file handoff: "poll", id, "listen", then "--psyche", else "--live".
std::vector<std::string> argv_rewrite(const PerchId& id, bool live, bool psyche);

// This process was started as such a successor (KIV_HANDOFF_CHILD present).
bool is_handoff_child();


ExitStatus run_poll(const cli::Commands::Poll& command);
ExitStatus run_setup(const cli::Commands::Setup& command);

}  // namespace kiv::poll
