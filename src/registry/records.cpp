#include "registry/records.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/clock.hpp"

namespace kiv {
namespace {

using json::Json;

constexpr std::array<std::pair<PerchState, std::string_view>, 7> STATE_TEXTS{{
    {PerchState::Listener, "listener"},
    {PerchState::Capsule, "capsule"},
    {PerchState::Live, "live"},
    {PerchState::Dazeza, "psyche"},
    {PerchState::Spine, "spine"},
    {PerchState::Touch, "touch"},
    {PerchState::Working, "working"},
}};

// Reads a list of records; every item must be an object that reads.
template <class Entry, class ReadItem>
bool read_list(const Json& value, std::vector<Entry>& out, ReadItem read_item) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    auto entry = read_item(item);
    if (!entry) return false;
    out.push_back(std::move(*entry));
  }
  return true;
}

// Reads the record in `text` with `read`. False when the text holds no such
// record.
template <class Read>
bool read_record_text(std::string_view text, std::initializer_list<std::string_view> known, Read read) {
  auto r = json::RecordReader::of_text(text, known);
  if (!r) return false;
  read(*r);
  return r->ok();
}

std::optional<MachineHistoryEntry> read_machine_entry(const Json& value) {
  MachineHistoryEntry e;
  json::RecordReader r(value, {"name", "first_seen", "last_seen"});
  r.text("name", e.name);
  r.text("first_seen", e.first_seen);
  r.text("last_seen", e.last_seen);
  if (!r.ok()) return std::nullopt;
  return e;
}

Json project_entry_json(const ProjectHistoryEntry& e) {
  return Json{{"name", e.name}, {"branch", e.branch}, {"first_seen", e.first_seen},
              {"last_seen", e.last_seen}};
}

Json machine_entry_json(const MachineHistoryEntry& e) {
  return Json{{"name", e.name}, {"first_seen", e.first_seen}, {"last_seen", e.last_seen}};
}

const std::initializer_list<std::string_view> INFO_KEYS = {
    "kiv_id", "started", "mode", "pid", "session_id", "state", "parent_pid", "parent_id", "agent_id", "cwd",
    "project_history"};

void read_info(json::RecordReader& r, InfoJson& info) {
  r.text("kiv_id", info.kiv_id);
  r.text("started", info.started);
  r.text("mode", info.mode);
  r.required("pid", [&](const Json& v) {
    if (auto n = json::as_u32(v)) {
      info.pid = PidValue(*n);
      return true;
    }
    if (const std::string* s = json::as_string(v)) {
      info.pid = PidValue::text(*s);
      return true;
    }
    return false;
  });
  r.text("session_id", info.session_id);
  r.required("state", [&](const Json& v) {
    const std::string* s = json::as_string(v);
    auto state = s ? parse_perch_state(*s) : std::nullopt;
    if (state) info.state = *state;
    return state.has_value();
  });
  r.u32("parent_pid", info.parent_pid);
  r.text("parent_id", info.parent_id);
  r.text("agent_id", info.agent_id);
  r.text("cwd", info.cwd);
  r.optional("project_history", /*null_ok=*/false, [&](const Json& v) {
    return read_list(v, info.project_history, ProjectHistoryEntry::from_json);
  });
}

const std::initializer_list<std::string_view> TRACKED_KEYS = {
    "agent_id", "last_started", "last_machine_name", "last_project_name", "machine_history", "project_history"};

void read_tracked(json::RecordReader& r, TrackedAgentInfo& info) {
  r.text("agent_id", info.agent_id);
  r.text("last_started", info.last_started);
  r.text("last_machine_name", info.last_machine_name);
  r.text("last_project_name", info.last_project_name);
  r.optional("machine_history", /*null_ok=*/false, [&](const Json& v) {
    return read_list(v, info.machine_history, read_machine_entry);
  });
  r.optional("project_history", /*null_ok=*/false, [&](const Json& v) {
    return read_list(v, info.project_history, ProjectHistoryEntry::from_json);
  });
}

}  // namespace

std::string_view perch_state_text(PerchState state) {
  for (const auto& [s, text] : STATE_TEXTS)
    if (s == state) return text;
  return "listener";
}

std::optional<PerchState> parse_perch_state(std::string_view text) {
  for (const auto& [s, t] : STATE_TEXTS)
    if (t == text) return s;
  return std::nullopt;
}

std::optional<ProjectHistoryEntry> ProjectHistoryEntry::from_json(const Json& value) {
  ProjectHistoryEntry e;
  json::RecordReader r(value, {"name", "branch", "first_seen", "last_seen"});
  r.text("name", e.name);
  r.text("branch", e.branch);
  r.text("first_seen", e.first_seen);
  r.text("last_seen", e.last_seen);
  if (!r.ok()) return std::nullopt;
  return e;
}

InfoJson InfoJson::create(std::string kiv_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.kiv_id = std::move(kiv_id);
  info.started = platform::format_timestamp();
  info.mode = std::move(mode);
  info.pid = PidValue(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

std::optional<InfoJson> InfoJson::parse(std::string_view text) {
  InfoJson info;
  if (!read_record_text(text, INFO_KEYS, [&](json::RecordReader& r) { read_info(r, info); })) return std::nullopt;
  return info;
}

std::string InfoJson::to_json() const {
  Json j = Json::object();
  j["kiv_id"] = kiv_id;
  j["started"] = started;
  j["mode"] = mode;
  if (auto n = pid.number())
    j["pid"] = *n;
  else
    j["pid"] = *pid.text();
  j["session_id"] = session_id;
  j["state"] = std::string(perch_state_text(state));
  if (parent_pid) j["parent_pid"] = *parent_pid;
  if (parent_id) j["parent_id"] = *parent_id;
  if (agent_id) j["agent_id"] = *agent_id;
  if (cwd) j["cwd"] = *cwd;
  if (!project_history.empty()) {
    Json list = Json::array();
    for (const auto& e : project_history) list.push_back(project_entry_json(e));
    j["project_history"] = std::move(list);
  }
  return json::dump_compact(j);
}

std::optional<TrackedAgentInfo> TrackedAgentInfo::parse(std::string_view text) {
  TrackedAgentInfo info;
  if (!read_record_text(text, TRACKED_KEYS, [&](json::RecordReader& r) { read_tracked(r, info); }))
    return std::nullopt;
  return info;
}

std::string TrackedAgentInfo::to_json() const {
  Json j = Json::object();
  j["agent_id"] = agent_id;
  j["last_started"] = last_started;
  j["last_machine_name"] = last_machine_name;
  if (last_project_name) j["last_project_name"] = *last_project_name;
  Json machines = Json::array();
  for (const auto& e : machine_history) machines.push_back(machine_entry_json(e));
  j["machine_history"] = std::move(machines);
  Json projects = Json::array();
  for (const auto& e : project_history) projects.push_back(project_entry_json(e));
  j["project_history"] = std::move(projects);
  return json::dump_compact(j);
}

}  // namespace kiv
