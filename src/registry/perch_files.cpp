/*
 * Maps perch ids to their folders under the kivery folder, and reads and writes the files inside a
 * perch: the info.json record, the `ready` marker and the other markers, the inbox, the commune
 * cursor, and the wrapper and spine pid files in the status folder. Reads go through
 * platform::read_record_file and then either InfoJson or the loose json helpers, so a file that is
 * missing or does not parse reads as absent rather than failing. The online test chains these
 * steps: `ready` must exist, the record must parse, and a numeric pid must be a live listener,
 * checked first by the lock on `ready` and then by the process table. register_perch writes
 * info.json before `ready`, and all writes go through atomic_write_string.
 */
#include "registry/perch_files.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"

namespace kiv {
namespace {

// The folder's own name and its parent's name, when both are UTF-8.
std::optional<std::pair<std::string, std::string>> names_of(const fs::path& folder) {
  fs::path p = folder;
  // For a path like "k/p/nested/x/" the filename is empty, and parent_path drops only the trailing
  // separator, giving "k/p/nested/x".
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  // Refuses a lone name such as "x" and a root, whose parent_path is the root again, so the two
  // names always come from two distinct components.
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  std::string own = platform::utf8_of(p.filename());
  std::string parent = platform::utf8_of(p.parent_path().filename());
  // If either name fails the UTF-8 check, the whole answer is absent, so such a folder is neither
  // a psyche nor a worker perch.
  if (!is_valid_utf8(own) || !is_valid_utf8(parent)) return std::nullopt;
  return std::make_pair(own, parent);
}

// The perch record in the file at `info_path`; absent when it does not read.
std::optional<InfoJson> read_perch_record_file(const fs::path& info_path) {
  // A missing or unreadable file and a text that InfoJson does not accept both end as absent, so
  // callers cannot tell the two apart.
  auto text = platform::read_record_file(info_path);
  if (!text) return std::nullopt;
  return InfoJson::parse(*text);
}

// Example: self_name "ab" gives ".psyche-wrapper-ab.pid"; wrapper_pid_file_names strips the same
// two affixes off again.
std::string wrapper_pid_file_name(std::string_view self_name) {
  return fmt::format("{}{}{}", WRAPPER_PID_PREFIX, self_name, WRAPPER_PID_SUFFIX);
}

}  // namespace

// The id's text becomes one path component directly under kivery_dir().
PathResult perch_dir(const IdName& id) { return joined(kivery_dir(), id.str()); }

PathResult nested_perch_dir(const IdName& parent_id, const IdName& child_id) {
  // Example: parent "ab" and child "ab-w2" give kivery/ab/nested/ab-w2, the layout that
  // is_worker_perch_path and is_psyche_perch_path recognise by the folder name "nested".
  return joined(kivery_dir(), fs::path(parent_id.str()) / "nested" / child_id.str());
}

fs::path info_file_at(const fs::path& perch_folder) { return perch_folder / "info.json"; }
fs::path ready_file_at(const fs::path& perch_folder) { return perch_folder / "ready"; }
fs::path inbox_dir_at(const fs::path& perch_folder) { return perch_folder / "inbox"; }
// These id forms always build on the flat folder, even for a Dazeza or worker id.
PathResult info_file(const IdName& id) { return joined(perch_dir(id), "info.json"); }
PathResult ready_file(const IdName& id) { return joined(perch_dir(id), "ready"); }
PathResult inbox_dir(const IdName& id) { return joined(perch_dir(id), "inbox"); }
PathResult last_commune_epoch_path(const PerchId& id) { return joined(perch_dir(id), ".last-commune-epoch"); }

std::optional<InfoJson> read_perch_record_at(const fs::path& perch_folder) {
  return read_perch_record_file(info_file_at(perch_folder));
}

std::optional<InfoJson> read_perch_record(const IdName& id) {
  auto folder = perch_dir(id);
  if (!folder) return std::nullopt;
  return read_perch_record_at(*folder);
}

// One read serves both pids, so pid and parent_pid come from the same version of the file; an
// unreadable file gives both as absent.
RecordedPids read_recorded_pids(const fs::path& perch_folder) {
  auto text = platform::read_record_file(info_file_at(perch_folder));
  if (!text) return {};
  return recorded_pids_in(*text);
}

// Looks only at the two keys of whatever JSON parses, without requiring a full perch record, so a
// record missing other required members still yields its pids.
RecordedPids recorded_pids_in(std::string_view info_text) {
  RecordedPids pids;
  auto value = json::parse(info_text);
  if (!value) return pids;
  if (const json::Json* pid = json::find(*value, "pid")) pids.pid = json::as_u32(*pid);
  if (const json::Json* parent = json::find(*value, "parent_pid")) pids.parent_pid = json::as_u32(*parent);
  return pids;
}

std::optional<json::Json> read_perch_json_at(const fs::path& perch_folder, PerchJsonRule rule) {
  auto text = platform::read_record_file(info_file_at(perch_folder));
  // The UTF-8 check runs on the raw text before any parse; with `record` set, the text is parsed
  // twice, once as InfoJson and once as loose JSON.
  if (!text || (rule.utf8 && !is_valid_utf8(*text)) || (rule.record && !InfoJson::parse(*text))) return std::nullopt;
  auto value = json::parse(*text);
  // `record` also requires an object here, so either flag yields a JSON object.
  if (!value || ((rule.object || rule.record) && !value->is_object())) return std::nullopt;
  return value;
}

// Each of these two reads the file again; a caller that needs both should use read_recorded_pids
// so the two agree.
std::optional<std::uint32_t> get_pid_from_info(const fs::path& perch_folder) {
  return read_recorded_pids(perch_folder).pid;
}

std::optional<std::uint32_t> get_parent_pid_from_info(const fs::path& perch_folder) {
  return read_recorded_pids(perch_folder).parent_pid;
}

bool is_listener_alive(std::uint32_t pid, std::string_view id) {
  constexpr std::string_view SPINE = "-spine", TOUCH = "-touch";
  // The size test keeps a bare "-spine" out of this branch. Example: "ab-spine" must be this
  // program running _spine-wrapper with "ab-spine".
  if (id.size() > SPINE.size() && id.ends_with(SPINE)) return platform::is_own_process(pid, SPINE_SUBCOMMAND, id);
  // The touch is started with its spine's id first.
  if (id.size() > TOUCH.size() && id.ends_with(TOUCH)) {
    // Example: "ab-touch" becomes "ab-spine", and the pid must be running _touch-wrapper with that
    // spine id.
    const std::string spine = std::string(id.substr(0, id.size() - TOUCH.size())) + std::string(SPINE);
    return platform::is_own_process(pid, TOUCH_SUBCOMMAND, spine);
  }
  // Any other id, including one that is only "-spine" or "-touch", must be running poll with that
  // id.
  return platform::is_own_process(pid, LISTENER_SUBCOMMAND, id);
}

std::optional<platform::PresenceLock> hold_listener_presence(const fs::path& perch_folder) {
  // The lock is taken on the same `ready` file that lock_holder inspects in is_listener_alive_at,
  // so a listener that holds it is found without a process-table look.
  return platform::PresenceLock::take(ready_file_at(perch_folder));
}

bool may_look_for_presence(std::uint32_t pid) { return pid != platform::current_pid(); }

bool is_listener_alive_at(const fs::path& perch_folder, std::uint32_t pid, std::string_view id) {
  // The lambda defers the lock look, so is_listener_alive_by can skip it when
  // may_look_for_presence refuses, and it runs at most once.
  return is_listener_alive_by(pid, id, [&] { return platform::lock_holder(ready_file_at(perch_folder)); });
}

bool is_perch_online_at(const fs::path& perch_folder) {
  // Checked before the record is read, so a perch without `ready` costs no file read.
  if (!platform::entry_exists(ready_file_at(perch_folder))) return false;
  auto info = read_perch_record_at(perch_folder);
  if (!info) return false;
  // Only a numeric pid is checked against processes, and the folder's own name serves as the perch
  // id; for a nested perch that is its last component, not its path.
  if (auto pid = info->pid.number())
    return is_listener_alive_at(perch_folder, *pid, platform::utf8_of(perch_folder.filename()));
  return true;  // a text pid: the listener has stopped but the perch stays
}

bool is_perch_online(const IdName& id) {
  // Only the flat folder is checked, so a Dazeza or worker perch under its parent's nested folder
  // is reported offline here unless a flat folder of that id also exists.
  auto perch = perch_dir(id);
  return perch && is_perch_online_at(*perch);
}

PathResult wrapper_pid_path(const IdName& self_id) { return joined(status_dir(), wrapper_pid_file_name(self_id)); }

// Example: self "ab" gives status/.spine-ab.pid.
PathResult spine_pid_path(const IdName& self_id) {
  return joined(status_dir(), fmt::format(".spine-{}.pid", self_id.str()));
}

// Takes plain text rather than an IdName because the names come back unvalidated from a directory
// listing.
fs::path wrapper_pid_file_at(const fs::path& status_folder, std::string_view listed_name) {
  return status_folder / platform::path_from_utf8(wrapper_pid_file_name(listed_name));
}

std::optional<std::uint32_t> read_wrapper_pid(const IdName& self_id) {
  auto path = wrapper_pid_path(self_id);
  if (!path) return std::nullopt;
  return read_pid_file(*path);
}

std::optional<std::uint32_t> read_pid_file(const fs::path& file) {
  auto text = platform::read_record_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Whoever wrote the pid may have padded it with any Unicode white space.
  std::string_view digits = trim_unicode(*text);
  // A single leading '+' is dropped, so " +42\n" reads as 42 once trimmed.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The bound is the largest uint32, so the cast below cannot lose digits; anything parse_decimal
  // refuses, such as a larger number, reads as absent.
  auto pid = parse_decimal(digits, 4294967295u);
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

bool is_wrapper_alive(const IdName& self_id) {
  auto pid_file = wrapper_pid_path(self_id);
  return pid_file && is_wrapper_alive_at(*pid_file);
}

bool is_wrapper_alive_at(const fs::path& pid_file) {
  auto pid = read_pid_file(pid_file);
  // This checks only that some process has the pid, without the command-line check that
  // running_wrapper_pid makes, so a reused pid counts as alive here.
  return pid && platform::process_exists(static_cast<platform::Pid>(*pid));
}

std::optional<std::uint32_t> running_wrapper_pid(const IdName& self_id) {
  auto pid = read_wrapper_pid(self_id);
  // The pid is returned only when it is this program's _psyche-wrapper for this id.
  if (!pid || !platform::is_own_process(*pid, WRAPPER_SUBCOMMAND, self_id)) return std::nullopt;
  return pid;
}

std::optional<std::vector<std::string>> wrapper_pid_file_names(const fs::path& status_folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms mean an error while opening or advancing ends the loop with ec set
  // instead of throwing.
  fs::directory_iterator it(status_folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::utf8_of(it->path().filename());
    // The affixes are 16 and 4 characters, 20 in all. Example: ".psyche-wrapper-ab.pid" (22)
    // leaves "ab"; a name of exactly 20 would give an empty id and is skipped by the <=.
    const std::size_t affixes = WRAPPER_PID_PREFIX.size() + WRAPPER_PID_SUFFIX.size();
    if (name.size() <= affixes || !name.starts_with(WRAPPER_PID_PREFIX) || !name.ends_with(WRAPPER_PID_SUFFIX))
      continue;
    names.push_back(name.substr(WRAPPER_PID_PREFIX.size(), name.size() - affixes));
  }
  // Any listing error discards the names already gathered.
  if (ec) return std::nullopt;
  return names;
}

std::vector<AgentId> selves_with_wrapper_pid_files(const fs::path& status_folder) {
  std::vector<AgentId> selves;
  // A name taken from the disk counts only when it is an agent id.
  for (const std::string& self : wrapper_pid_file_names(status_folder).value_or(std::vector<std::string>{}))
    if (auto id = validate_agent_id(self)) selves.push_back(std::move(*id));
  // Sorted, so the order does not depend on the order of the directory listing.
  std::sort(selves.begin(), selves.end());
  return selves;
}

bool is_worker_perch(std::string_view id) {
  // The digits after the last "-w" are the id's last digits: read back from
  // its end, they must follow a "-w" that does not begin the id.
  std::size_t digits = id.size();
  while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9') --digits;
  // Example: in "ab-w12" the scan stops at index 4, and id[3]='w', id[2]='-' give true. "-w1"
  // stops at 2, below 3, so a "-w" at the very start fails, while "x-w1" passes. "ab-w" has no
  // digits and fails.
  if (digits == id.size() || digits < 3) return false;
  return id[digits - 1] == 'w' && id[digits - 2] == '-';
}

bool is_psyche_perch_path(const fs::path& folder) {
  auto names = names_of(folder);
  // Goes by names only; the folder need not exist.
  return names && names->second == "nested" && names->first.size() >= 7 && names->first.ends_with("-psyche");
}

bool is_worker_perch_path(const fs::path& folder) {
  auto names = names_of(folder);
  return names && names->second == "nested" && is_worker_perch(names->first);
}

std::int64_t read_last_commune_epoch(const PerchId& id) {
  auto path = last_commune_epoch_path(id);
  if (!path) return 0;
  // A cursor is a short number; anything longer is not one.
  auto text = platform::read_regular_file(*path, 64, platform::FinalLink::Refuse);
  if (!text) return 0;
  const std::string_view digits = trim(*text);
  std::int64_t epoch = 0;
  // from_chars takes no leading '+' and must consume the whole trimmed text: "  42\n" reads as 42,
  // while "42x", an empty text or a value beyond int64 all give 0, the same as a missing file.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return 0;
  return epoch;
}

void write_last_commune_epoch(const PerchId& id, std::int64_t epoch) {
  // The write result is discarded, so after a failed write the next read returns the older value
  // or 0.
  if (auto path = last_commune_epoch_path(id)) (void)atomic_write_string(*path, std::to_string(epoch));
}

void write_last_commune_epoch_now(const PerchId& id) {
  // Whole seconds, the form read_last_commune_epoch parses back.
  write_last_commune_epoch(id, static_cast<std::int64_t>(platform::now_epoch_secs()));
}

Result<void, std::string> reset_perch_markers(const fs::path& perch_folder, std::string_view /*id*/) {
  std::string failure;
  const auto remove = [&](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    // ENOENT is ignored, so resetting the same perch a second time succeeds.
    if (ec && ec != std::errc::no_such_file_or_directory && failure.empty())
      failure = "could not remove " + platform::utf8_of(p) + ": " + ec.message();
  };
  // With `ready` removed first, is_perch_online_at reports offline even if a later removal fails.
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) remove(perch_folder / marker);
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch_folder), ec);
  // A missing or unreadable inbox leaves ec set, so the loop never runs and adds no failure.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = platform::utf8_of(it->path().filename());
    auto dot = name.rfind('.');
    // Example: "a.msg" is removed; ".msg" (dot at 0) and "a.msg.tmp" (last suffix "tmp") are kept.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "msg") remove(it->path());
  }
  if (!failure.empty()) return Err{std::move(failure)};
  return {};
}

Result<void, std::string> register_perch(const fs::path& perch, const Registration& r) {
  std::error_code ec;
  // Creating the inbox also creates the perch folder, and succeeds when both already exist.
  fs::create_directories(inbox_dir_at(perch), ec);
  if (ec) return Err{"cannot create perch folder " + platform::utf8_of(perch) + ": " + ec.message()};
  const fs::path info_path = info_file_at(perch);
  // The old record is read as any JSON object, so members that InfoJson cannot parse still survive
  // the rewrite.
  const std::optional<json::Json> existing = read_perch_json_at(perch, {.object = true});

  std::string session_id;
  // Precedence: the registration's session id, then a non-empty text one already on record, then a
  // fresh random UUID; a stored empty or non-text value is replaced.
  if (r.session_id) {
    session_id = *r.session_id;
  } else if (const json::Json* kept = existing ? json::find(*existing, "session_id") : nullptr;
             kept != nullptr && json::as_string(*kept) != nullptr && !json::as_string(*kept)->empty()) {
    session_id = *json::as_string(*kept);
  } else {
    session_id = random_uuid_v4();
  }
  // create takes only a numeric pid, so 0 is passed and the registration's pid, which may be text,
  // is set just after.
  InfoJson fresh = InfoJson::create(r.id, r.mode, 0, session_id, r.state, r.host ? r.host->parent_pid : std::nullopt,
                                    r.host ? r.host->cwd : std::nullopt);
  fresh.pid = r.pid;
  // The registration's fields lead in record order; every other member of
  // an earlier record (history, parent, fields of other versions) follows
  // as it stood.
  json::Json record = json::parse(fresh.to_json()).value();
  if (existing)
    for (const auto& [key, value] : existing->items()) {
      // With a host, the old parent_pid and cwd are skipped, so a host lacking one leaves it off
      // the record. Otherwise fresh members win, and only keys the fresh record lacks are copied
      // over.
      if (r.host && (key == "parent_pid" || key == "cwd")) continue;
      if (json::find(record, key) == nullptr) record[key] = value;
    }
  // info.json is written before `ready`, so by the time this call writes `ready` the new record is
  // already in place.
  if (auto written = atomic_write_string(info_path, json::dump_compact(record)); !written)
    return Err{"cannot write " + platform::utf8_of(info_path) + ": " + written.error().message()};
  // `ready` is rewritten as an empty file even when it already exists.
  if (auto ready = atomic_write_string(ready_file_at(perch), ""); !ready)
    return Err{"cannot write " + platform::utf8_of(ready_file_at(perch)) + ": " + ready.error().message()};
  return {};
}

void mark_info_busy(const fs::path& info_path) {
  auto info = read_perch_record_file(info_path);
  if (!info) return;
  // The rewrite uses InfoJson::to_json, so it keeps every field InfoJson holds, but members
  // outside InfoJson are not written back. A record that does not parse is left untouched.
  info->pid = PidValue::text(std::string(BUSY_PID_TEXT));
  (void)atomic_write_string(info_path, info->to_json());
}

}  // namespace kiv
