#pragma once
// One-shot alarms of a Self: the alarm file "pulses/<self_id>.json" in the
// home folder, and their firing by the Self's own listener, which spools a
// "TIMED PULSE" message from the Self to the Self when an alarm falls due.
//
// The file is a JSON array of {"epoch", "message"} objects in list order,
// pretty-printed with two blanks per level ("[]" when empty); the Dazeza
// wrapper reads it too. Two processes write it, the `new-alarm` command and
// the listener; both change it through `edit_alarm_file`, which re-reads the
// file under a lock, so that neither erases what the other wrote.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "registry/home.hpp"

namespace kiv {

struct PulseEntry {
  std::string message;
  std::int64_t epoch = 0;  // due time, Unix seconds
  bool operator==(const PulseEntry&) const = default;
};

// An alarm file as loaded, with the modification time that lets a reader
// notice a later change.
struct PulseFile {
  std::vector<PulseEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
};

namespace new_alarm {

// ---- Scheduling ---------------------------------------------------------

// The alarm clock: whole seconds since the Unix epoch.
std::int64_t now_secs();

// The alarm text: the words joined by blanks unless they are all blank, else
// the message file, else standard input (a terminal reads as empty); line
// ends at the end of a file or of standard input dropped. Errors are the
// texts the command prints.
Result<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                              const std::optional<std::string>& message_file);

// A body that a Git-for-Windows shell turned into a path before the program
// saw it ("/usr/...", "C:/Program Files/Git/...").
bool is_msys_mangled(std::string_view body);

// "+30m", "+2h", "+1h30m" from now, an RFC 3339 instant, or a local
// "2026-03-29T15:30:00"; the Unix time, or the text of what is wrong.
Result<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// The seconds of "30m", "2h" or "1h30m" (what follows the "+").
Result<std::int64_t, std::string> parse_relative_offset(std::string_view rest);
Result<std::int64_t, std::string> parse_absolute_time(std::string_view spec);

// Adds the entry at the end of the alarm file under the writers' lock. A
// file that is there but holds no list is left alone and refused; a failed
// write is reported.
Result<void, std::string> append_alarm(const std::filesystem::path& path, const PulseEntry& entry);

// The `new-alarm` command.
ExitStatus run_new_alarm(const cli::Commands::NewAlarm& command);

// ---- The alarm file and firing -----------------------------------------

// How long a writer waits for the other writer of the alarm file; past it
// the change is written all the same.
inline constexpr std::chrono::milliseconds ALARM_FILE_LOCK_TIMEOUT{2000};

// pulses/<self_id>.json in the home folder (the folder created when missing).
PathResult alarm_file(const PerchId& self_id);

// A missing file gives no entries and no time; an unreadable or malformed
// one no entries with its time. Elements that are not an object with an
// integer "epoch" and a string "message" are dropped; order is kept.
PulseFile load_with_mtime(const std::filesystem::path& path);

// The entries of an alarm file's text; absent when it is not UTF-8 JSON
// holding an array. Elements that are not an alarm are dropped.
std::optional<std::vector<PulseEntry>> parse_alarm_file(std::string_view text);
// The entries of the alarm file at `path`; absent when it is missing or
// cannot be read, and as parse_alarm_file says.
std::optional<std::vector<PulseEntry>> read_alarm_file(const std::filesystem::path& path);

// The file's text for the entries, in their order.
std::string render_alarm_file(const std::vector<PulseEntry>& entries);

// Replaces the file with the entries; a failure leaves the old file and is
// not reported.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// Reads the current list under the writers' lock, lets `edit` change it and
// writes it back; returns the list as written. A file that exists but does
// not read as a list is handed over as `fallback` (when given) rather than
// as empty, so that a damaged file never costs the caller's entries.
std::vector<PulseEntry> edit_alarm_file(const std::filesystem::path& path,
                                        const std::function<void(std::vector<PulseEntry>&)>& edit,
                                        const std::optional<std::vector<PulseEntry>>& fallback = std::nullopt);

// The smallest epoch later than now; absent when no entry is pending.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// Spools "TIMED PULSE (target=<due>; fired=<now>): <message>" to `target`
// from `target` for each entry of `due`, both times local
// "%Y-%m-%dT%H:%M:%S%:z", stored together in one transaction; when that
// fails, each is stored on its own, so that one failure costs no other
// alarm. Each failure is reported on standard error ("[FIRE-ERROR] ...",
// "[FIRE-PANIC] ...") and goes no further.
void fire_pulses(const std::vector<PulseEntry>& due, const PerchId& target);

// Fires every due entry (epoch not later than now) in list order; the
// pending entries in their order, and how many fired.
std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(const std::vector<PulseEntry>& entries,
                                                                    const PerchId& target);

// Fires the due entries of the listener's cache. When any fired, the alarm
// file is rewritten from its current contents less the fired entries (so an
// alarm added since the cache was loaded stays) and the cache becomes that
// list. An empty cache touches nothing.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const PerchId& target,
                          const std::filesystem::path& path);

}  // namespace new_alarm
}  // namespace kiv
