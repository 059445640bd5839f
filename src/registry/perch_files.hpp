#pragma once
// The files of a perch folder: the record info.json with its registration,
// the `ready` file and the other markers, the online test, and the pid file
// of a Self's Dazeza wrapper.
//
// The id-based forms always mean the flat folder kivery/<id>; nested perches
// are reached through perch_path::resolve and the _at forms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"

namespace kiv {

PathResult perch_dir(const IdName& id);
PathResult nested_perch_dir(const IdName& parent_id, const IdName& child_id);
fs::path info_file_at(const fs::path& perch_folder);
fs::path ready_file_at(const fs::path& perch_folder);
fs::path inbox_dir_at(const fs::path& perch_folder);
PathResult info_file(const IdName& id);
PathResult ready_file(const IdName& id);
PathResult inbox_dir(const IdName& id);
PathResult last_commune_epoch_path(const PerchId& id);

// The numeric "pid" and "parent_pid" of the info.json in a perch folder, from
// one read of the file: a caller that needs both judges them on the same
// record, not on two that a rewrite in between may have made different. Each
// is absent for a text, a missing key, or anything outside 0..4294967295.
struct RecordedPids {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
};
RecordedPids read_recorded_pids(const fs::path& perch_folder);
// The record in a perch folder, read afresh; absent when it does not read.
std::optional<InfoJson> read_perch_record_at(const fs::path& perch_folder);
// The same for the flat perch `id`.
std::optional<InfoJson> read_perch_record(const IdName& id);
// The same from the text of an info.json already read.
RecordedPids recorded_pids_in(std::string_view info_text);
// One of the two, for a caller that needs only that one.
std::optional<std::uint32_t> get_pid_from_info(const fs::path& perch_folder);
std::optional<std::uint32_t> get_parent_pid_from_info(const fs::path& perch_folder);

// What a read of a perch's record as JSON takes besides a JSON value; any
// other text reads as nothing. The callers differ, and each says which.
struct PerchJsonRule {
  bool object = false;  // a JSON object
  bool record = false;  // a JSON object that reads as a perch record too (InfoJson)
  // The whole text UTF-8: the parser ends its input at a NUL byte, and
  // never looks at what follows one.
  bool utf8 = false;
};
// The record in a perch folder as JSON, each member as it stands: for a
// writer that sets some members and keeps every other one (the history,
// members of other versions), and for a reader of members that InfoJson
// does not hold. Absent when the file cannot be read or holds nothing that
// `rule` takes.
std::optional<json::Json> read_perch_json_at(const fs::path& perch_folder, PerchJsonRule rule);

// The subcommand a perch's listener runs as: `<program> poll <id> ...`.
inline constexpr std::string_view LISTENER_SUBCOMMAND = "poll";
// The processes of a live agent's spine and touch perches, which serve those
// perches as a listener serves its own: `<program> _spine-wrapper <spine id>
// <touch id>` and `<program> _touch-wrapper <spine id> <touch id>`.
inline constexpr std::string_view SPINE_SUBCOMMAND = "_spine-wrapper";
inline constexpr std::string_view TOUCH_SUBCOMMAND = "_touch-wrapper";

// The pid of a perch record names a live listener of the perch `id`: this
// program running `poll <id>` (for a spine perch its `_spine-wrapper`, for a
// touch perch its `_touch-wrapper`). A pid that the system has since given
// to another process is no listener, and is never signalled.
bool is_listener_alive(std::uint32_t pid, std::string_view id);

// A listener holds a lock on its perch's `ready` while it runs, from just
// after it registered. The holder of that lock is the listener, known
// without a look at the process table; a listener that holds none (one of
// an older program, or one whose `ready` was written again) is still known
// by is_listener_alive.
[[nodiscard]] std::optional<platform::PresenceLock> hold_listener_presence(const fs::path& perch_folder);

// Whether the `ready` of a perch whose record names `pid` may be looked at
// for its lock: not when `pid` is this process, whose look would drop the
// lock it may hold itself (and which knows what it is without one).
bool may_look_for_presence(std::uint32_t pid);

// is_listener_alive, asking first `ready_holder` (a look at the lock on the
// perch's `ready`, made at most once) whether `pid` holds it.
template <class ReadyHolder>
bool is_listener_alive_by(std::uint32_t pid, std::string_view id, ReadyHolder ready_holder) {
  if (may_look_for_presence(pid) && ready_holder() == pid) return true;
  return is_listener_alive(pid, id);
}
// The same for the perch folder at `perch_folder`.
bool is_listener_alive_at(const fs::path& perch_folder, std::uint32_t pid, std::string_view id);

// Online: `ready` exists, info.json reads as a perch record, and its pid is a
// live listener of the perch (its folder's name) or a text ("BUSY" included).
bool is_perch_online_at(const fs::path& perch_folder);
bool is_perch_online(const IdName& id);
// The subcommand a Self's Dazeza wrapper runs as:
// `<program> _psyche-wrapper <self id> ...`.
inline constexpr std::string_view WRAPPER_SUBCOMMAND = "_psyche-wrapper";

// The name of a wrapper's pid file: the prefix, the Self's id, the suffix.
inline constexpr std::string_view WRAPPER_PID_PREFIX = ".psyche-wrapper-";
inline constexpr std::string_view WRAPPER_PID_SUFFIX = ".pid";

// The pid file of the Self's Dazeza wrapper, status/.psyche-wrapper-<id>.pid
// (the status folder made when missing).
PathResult wrapper_pid_path(const IdName& self_id);
// The pid in that file, white space around it allowed; absent when the file
// is missing or holds no pid.
std::optional<std::uint32_t> read_wrapper_pid(const IdName& self_id);
// The same for a pid file found by listing the status folder.
std::optional<std::uint32_t> read_pid_file(const fs::path& file);
// The pid file of the Self's spine, status/.spine-<id>.pid (the status
// folder made when missing).
PathResult spine_pid_path(const IdName& self_id);
// The Dazeza wrapper of the Self runs, by its pid file in the status folder.
bool is_wrapper_alive(const IdName& self_id);
// The pid file in `status_folder` of the wrapper of the Self named
// `listed_name`, a name a folder listing gave (one file-name component, no
// id): whatever it is, it names a file in that folder.
fs::path wrapper_pid_file_at(const fs::path& status_folder, std::string_view listed_name);
// The wrapper whose pid file is `pid_file` runs.
bool is_wrapper_alive_at(const fs::path& pid_file);
// The pid of the pid file when it is this program's `_psyche-wrapper <id>`:
// a pid the system has since given to another process names no wrapper, and
// is never signalled.
std::optional<std::uint32_t> running_wrapper_pid(const IdName& self_id);
// The ids of every wrapper pid file in `status_folder`, unchecked and in no
// order; nothing when the folder cannot be read to its end.
std::optional<std::vector<std::string>> wrapper_pid_file_names(const fs::path& status_folder);
// The Selves (agent ids only) with a wrapper pid file in `status_folder`,
// in name order.
std::vector<AgentId> selves_with_wrapper_pid_files(const fs::path& status_folder);
// "<prefix>-w<digits>", judged by the last "-w".
bool is_worker_perch(std::string_view id);
bool is_psyche_perch_path(const fs::path& folder);
bool is_worker_perch_path(const fs::path& folder);

// The commune cursor: whole Unix seconds, white space around them allowed;
// 0 when the file is missing, unreadable or holds anything else.
std::int64_t read_last_commune_epoch(const PerchId& id);
// The commune cursor; failures are dropped, no folder is created.
void write_last_commune_epoch(const PerchId& id, std::int64_t epoch);
void write_last_commune_epoch_now(const PerchId& id);
// Soft stop: removes the markers and inbox message files, keeps the record
// and the spool. Fails, after trying every one, when a file that is there
// could not be removed (a folder the process may not write): the text names
// the first and says why. A missing file or folder is no failure.
Result<void, std::string> reset_perch_markers(const fs::path& perch_folder, std::string_view id);

// Where the session that owns a perch runs: the Claude Code process that
// hosts it and, for a live Self, the session's working folder (forward
// slashes). A session start knows its own Self by the process; the Self's
// project is named after the folder.
struct SessionHost {
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
};

// What a perch's registration records.
struct Registration {
  std::string id;
  std::string mode;
  PidValue pid{0u};
  // Absent: the session id already on record, else a new random one.
  std::optional<std::string> session_id;
  PerchState state = PerchState::Listener;
  // Present: `parent_pid` and `cwd` are the registration's own, each written
  // when known and dropped when not, so that nothing of an earlier session
  // stays on record. Absent: whatever the record holds stays.
  std::optional<SessionHost> host;
};

// Registers the perch in `perch` (its folder): writes the record info.json
// (keeping every member of an existing record that the registration does
// not set, in its order), the `ready` file and the inbox folder.
Result<void, std::string> register_perch(const fs::path& perch, const Registration& registration);

// Rewrites the perch record at `info_path` with `pid` "BUSY", keeping every
// other field of the record; a missing or invalid record is left alone.
void mark_info_busy(const fs::path& info_path);

}  // namespace kiv
