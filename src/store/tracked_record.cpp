/*
 * Keeps an agent's tracked record current and reads a summary back. bump_tracked_agent_info loads
 * the record with load_record while holding the worktree files lock. It edits the parsed JSON key
 * by key through a local setter that marks it changed, and writes the whole record back atomically
 * only when something changed. read_tracked_agent_info_or_fallback tries the tracked file first,
 * then builds a summary from the perch record. Missing or wrongly typed keys read as empty through
 * text_or_empty and array_or_empty, so such a record is repaired rather than rejected.
 */
#include "store/tracked_record.hpp"

#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "registry/history.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

using json::Json;

// last_project_name starts as null rather than an empty string and stays so until a project
// trigger names one.
Json fresh_record(std::string_view agent_id) {
  Json r = Json::object();
  r["agent_id"] = std::string(agent_id);
  r["last_started"] = "";
  r["last_machine_name"] = "";
  r["machine_history"] = Json::array();
  r["project_history"] = Json::array();
  r["last_project_name"] = nullptr;
  return r;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  const std::string* s = v ? json::as_string(*v) : nullptr;
  return s ? *s : std::string();
}

Json array_or_empty(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  return v && v->is_array() ? *v : Json::array();
}

// A "boot" is not among these, so it refreshes last_started and the machine keys but never the
// project keys.
bool sets_project(std::string_view trigger) {
  return trigger == "commune" || trigger == "signoff" || trigger == "migrate";
}

// The stored record, a fresh one when the file is missing or is not JSON, or
// absent when the file could not be read: a passing read error must not
// wipe the agent's histories.
std::optional<Json> load_record(const std::filesystem::path& path, std::string_view agent_id) {
  auto text = platform::read_record_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return fresh_record(agent_id);
    return std::nullopt;
  }
  // Text that is not valid UTF-8 is treated like unparsable JSON: it is replaced by a fresh
  // record, unlike a read error.
  auto value = is_valid_utf8(*text) ? json::parse(*text) : std::nullopt;
  if (!value) return fresh_record(agent_id);
  return value;
}

}  // namespace

bool bump_tracked_agent_info(const AgentId& agent_id, std::string_view trigger, const std::vector<std::string>& names,
                             std::string_view branch) {
  const std::string host = hostname();
  const std::string now = platform::now_iso_utc();
  auto info_path = tracked_agent_info_path(agent_id);
  if (!info_path) return false;
  const std::filesystem::path& path = *info_path;
  (void)ensure_agent_worktree(agent_id);

  // Two bumps of one agent would each rewrite what they read and lose the
  // other's update; a sync must not put the file aside meanwhile either.
  auto lock = lock_worktree_files(agent_branch(agent_id));
  if (!lock) return false;
  auto loaded = load_record(path, agent_id);
  // A stored value that parses but is not an object, such as an array, is left untouched and
  // counts as no rewrite.
  if (!loaded || !loaded->is_object()) return false;
  Json& record = *loaded;
  bool changed = false;
  auto set = [&](std::string_view key, Json value) {
    record[std::string(key)] = std::move(value);
    changed = true;
  };

  // Rewritten when the key is missing, is not a string, or names a different agent.
  if (const Json* id = json::find(record, "agent_id"); !id || !id->is_string() || *id != agent_id.str())
    set("agent_id", agent_id.str());
  // Compared with the same ISO string, so two boots within one second do not rewrite the file.
  if ((trigger == "boot" || trigger == "migrate") && text_or_empty(record, "last_started") != now)
    set("last_started", now);
  if (text_or_empty(record, "last_machine_name") != host) set("last_machine_name", host);

  Json machines = array_or_empty(record, "machine_history");
  // The snapshot shows whether append_history_entry changed anything. The stored-key check below
  // also forces a write when the key was missing or not an array, because array_or_empty then put
  // an empty array in its place.
  const Json machines_before = machines;
  const Json* stored_machines = json::find(record, "machine_history");
  append_history_entry(machines, host, std::nullopt, now);
  if (machines != machines_before || !stored_machines || !stored_machines->is_array())
    set("machine_history", std::move(machines));

  if (sets_project(trigger) && !names.empty()) {
    const Json* last = json::find(record, "last_project_name");
    const std::string* last_name = last ? json::as_string(*last) : nullptr;
    // Only the first name becomes last_project_name; every name is appended to the history below.
    if (!last_name || *last_name != names.front()) set("last_project_name", names.front());
    Json projects = array_or_empty(record, "project_history");
    const Json projects_before = projects;
    const Json* stored_projects = json::find(record, "project_history");
    // Normalizing runs before the appends and is measured against projects_before, so converting
    // old string entries alone is enough to rewrite the file.
    normalize_legacy_strings_to_objects(projects, now);
    for (const auto& name : names) append_history_entry(projects, name, std::string(branch), now);
    if (projects != projects_before || !stored_projects || !stored_projects->is_array())
      set("project_history", std::move(projects));
  }

  // An unchanged record is never written; false here also covers every early return above.
  if (!changed) return false;
  // A failed write also returns false, even though the record had changed.
  return atomic_write_string(path, json::dump_compact(record)).ok();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(const IdName& agent_id) {
  // Any failure in this chain falls through to the perch: no path, an unreadable file, or a record
  // TrackedAgentInfo::parse rejects.
  if (auto path = tracked_agent_info_path(agent_id))
    if (auto text = platform::read_record_file(*path))
      if (auto info = TrackedAgentInfo::parse(*text))
        return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
  auto perch_folder = perch_dir(agent_id);
  if (!perch_folder) return std::nullopt;
  auto perch = read_perch_json_at(*perch_folder, {.utf8 = true});
  if (!perch) return std::nullopt;
  TrackedAgentSummary summary;
  summary.last_started = text_or_empty(*perch, "started");
  // The perch holds no machine here, so the current host is reported.
  summary.last_machine_name = hostname();
  // The first history entry is used, either a plain string or an object's "name"; an empty name
  // leaves last_project_name unset.
  if (const Json* history = json::find(*perch, "project_history"); history && history->is_array() && !history->empty()) {
    const Json& first = history->front();
    const std::string* name = json::as_string(first);
    if (!name && first.is_object())
      if (const Json* n = json::find(first, "name")) name = json::as_string(*n);
    if (name && !name->empty()) summary.last_project_name = *name;
  }
  return summary;
}

}  // namespace kiv
