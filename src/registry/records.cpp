/*
 * Reads and writes two JSON records: the perch record (InfoJson) and the tracked-agent record
 * (TrackedAgentInfo), with perch states mapped to and from their texts by one table. A perch
 * record is first read by a fast pass over a flat text through json::each_plain_member; only when
 * that pass reports NotPlain does the read fall back to json::RecordReader with the list of known
 * keys. Both passes hold to the same rules: required members present, no known key twice, values
 * of the right kind. InfoJson::facts runs the fast pass without copying texts when only the state
 * and pids are needed.
 */
#include "registry/records.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/clock.hpp"

namespace kiv {
namespace {

using json::Json;

// One table serves both directions, so perch_state_text and parse_perch_state stay inverse;
// PerchState::Dazeza is written as "psyche".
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
    // One bad item refuses the whole list, and the items read before it stay in `out`.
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
  // The reader's verdict comes only from ok() after every member has been asked for.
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

// Must list the same members in the same order as the InfoKey enum below, whose values are places
// in this list.
const std::initializer_list<std::string_view> INFO_KEYS = {
    "kiv_id", "started", "mode", "pid", "session_id", "state", "parent_pid", "parent_id", "agent_id", "cwd",
    "project_history"};

void read_info(json::RecordReader& r, InfoJson& info) {
  r.text("kiv_id", info.kiv_id);
  r.text("started", info.started);
  r.text("mode", info.mode);
  // pid is required and may be a uint32 or any text, such as the BUSY marker written by
  // mark_info_busy; a value of another kind fails the record.
  r.required_scalar("pid", [&](const json::Scalar& v) {
    if (auto n = v.u32()) {
      info.pid = PidValue(*n);
      return true;
    }
    if (auto s = v.text()) {
      info.pid = PidValue::text(std::string(*s));
      return true;
    }
    return false;
  });
  r.text("session_id", info.session_id);
  // state must be one of the texts in STATE_TEXTS; an unknown text fails the whole record rather
  // than falling back.
  r.required_scalar("state", [&](const json::Scalar& v) {
    const auto s = v.text();
    auto state = s ? parse_perch_state(*s) : std::nullopt;
    if (state) info.state = *state;
    return state.has_value();
  });
  r.u32("parent_pid", info.parent_pid);
  r.text("parent_id", info.parent_id);
  r.text("agent_id", info.agent_id);
  r.text("cwd", info.cwd);
  // With null_ok false, a null project_history fails the record, while a missing one leaves the
  // list empty.
  r.optional("project_history", /*null_ok=*/false, [&](const Json& v) {
    return read_list(v, info.project_history, ProjectHistoryEntry::from_json);
  });
}

// The members of INFO_KEYS by their place there, for the read of a plain
// text that meets each member once, in the order written.
enum InfoKey : int {
  // Each value is a bit index in the `seen` mask of read_info_plain; NOT_INFO is never used as a
  // bit.
  KIV_ID, STARTED, MODE, PID, SESSION_ID, STATE, PARENT_PID, PARENT_ID, AGENT_ID, CWD, PROJECT_HISTORY, NOT_INFO
};

InfoKey info_key(std::string_view key) {
  const auto is = [&](std::string_view text, InfoKey k) { return key == text ? k : NOT_INFO; };
  // Dispatches on length first, so each key costs at most one string comparison. Length 3 splits
  // pid from cwd by the first letter, and length 10 splits session_id from parent_pid. Example:
  // "pad" fails is("pid") and gives NOT_INFO.
  switch (key.size()) {
    case 3: return key[0] == 'p' ? is("pid", PID) : is("cwd", CWD);
    case 4: return is("mode", MODE);
    case 5: return is("state", STATE);
    case 6: return is("kiv_id", KIV_ID);
    case 7: return is("started", STARTED);
    case 8: return is("agent_id", AGENT_ID);
    case 9: return is("parent_id", PARENT_ID);
    case 10: return key[0] == 's' ? is("session_id", SESSION_ID) : is("parent_pid", PARENT_PID);
    case 15: return is("project_history", PROJECT_HISTORY);
    default: return NOT_INFO;
  }
}

// Whether read_info_plain keeps the record's texts, or only checks them
// (a walk that goes by the state and the pids).
enum class Texts { Kept, Checked };

// read_info, for a plain text: the same members taken and refused (a known
// key twice, a value of the wrong kind, a required member missing), each
// read as it comes instead of looked up. NotPlain leaves the text to
// read_info. With Texts::Checked the texts of `info` are left as they are,
// and a text pid is kept as an empty one.
template <Texts TEXTS>
json::PlainRead read_info_plain(std::string_view text, InfoJson& info) {
  // The six required members; parent_pid, parent_id, agent_id, cwd and project_history may be left
  // out.
  constexpr std::uint32_t REQUIRED = (1u << KIV_ID) | (1u << STARTED) | (1u << MODE) | (1u << PID) |
                                     (1u << SESSION_ID) | (1u << STATE);
  std::uint32_t seen = 0;
  const auto text_into = [](const json::Scalar& v, std::string& out) {
    const auto t = v.text();
    if (!t) return false;
    // Checked mode still requires a text but leaves `out` alone, so facts copies no strings.
    if constexpr (TEXTS == Texts::Kept) {
      out.clear();
      out.append(*t);
    }
    return true;
  };
  const auto optional_text_into = [](const json::Scalar& v, std::optional<std::string>& out) {
    // null counts as absent and leaves the optional as parse_into reset it.
    if (v.is_null()) return true;
    const auto t = v.text();
    if constexpr (TEXTS == Texts::Kept)
      if (t) out.emplace(*t);
    return t.has_value();
  };
  const auto read = json::each_plain_member(text, [&](std::string_view key, const json::Scalar& v) {
    const InfoKey k = info_key(key);
    // Unknown keys are skipped, so members written by other versions do not fail the read.
    if (k == NOT_INFO) return true;
    // A known key met a second time, such as two "pid" members, stops the read.
    if ((seen & (1u << k)) != 0) return false;
    seen |= 1u << k;
    switch (k) {
      case KIV_ID: return text_into(v, info.kiv_id);
      case STARTED: return text_into(v, info.started);
      case MODE: return text_into(v, info.mode);
      case PID:
        if (auto n = v.u32()) {
          info.pid = PidValue(*n);
          return true;
        }
        if (auto t = v.text()) {
          // In Checked mode a text pid becomes an empty text, so pid.number() is still absent,
          // which is all facts reads.
          info.pid = PidValue::text(TEXTS == Texts::Kept ? std::string(*t) : std::string());
          return true;
        }
        return false;
      case SESSION_ID: return text_into(v, info.session_id);
      case STATE: {
        const auto t = v.text();
        const auto state = t ? parse_perch_state(*t) : std::nullopt;
        if (state) info.state = *state;
        return state.has_value();
      }
      case PARENT_PID:
        if (v.is_null()) return true;
        // A value that is not a uint32 leaves parent_pid absent and fails the read.
        info.parent_pid = v.u32();
        return info.parent_pid.has_value();
      case PARENT_ID: return optional_text_into(v, info.parent_id);
      case AGENT_ID: return optional_text_into(v, info.agent_id);
      case CWD: return optional_text_into(v, info.cwd);
      // read_list refuses anything but an array, and a single bad entry fails the record.
      case PROJECT_HISTORY: return read_list(v.value(), info.project_history, ProjectHistoryEntry::from_json);
      case NOT_INFO: break;
    }
    return true;
  });
  // Required members are checked only after a full Read; Stopped and NotPlain pass through
  // unchanged. Example: a flat text lacking "state" reads to its end and then becomes Stopped.
  if (read == json::PlainRead::Read && (seen & REQUIRED) != REQUIRED) return json::PlainRead::Stopped;
  return read;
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
  // Reached only for a value that is not in the table.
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
  if (!parse_into(text, info)) return std::nullopt;
  return info;
}

bool InfoJson::parse_into(std::string_view text, InfoJson& info) {
  // The members a record may leave out hold nothing unless this text has
  // them; the others are all set when the text reads.
  info.parent_pid.reset();
  info.parent_id.reset();
  info.agent_id.reset();
  info.cwd.reset();
  info.project_history.clear();
  // Stopped is final: a plain text that broke a rule is not retried by the general reader.
  switch (read_info_plain<Texts::Kept>(text, info)) {
    case json::PlainRead::Read: return true;
    case json::PlainRead::Stopped: return false;
    case json::PlainRead::NotPlain: break;
  }
  // Only NotPlain texts get here, read by RecordReader against INFO_KEYS.
  return read_record_text(text, INFO_KEYS, [&](json::RecordReader& r) { read_info(r, info); });
}

std::optional<PerchFacts> InfoJson::facts(std::string_view text) {
  InfoJson info;
  switch (read_info_plain<Texts::Checked>(text, info)) {
    case json::PlainRead::Read: break;
    case json::PlainRead::Stopped: return std::nullopt;
    case json::PlainRead::NotPlain:
      // A text that is not plain is parsed in full, texts included, because the general reader has
      // no checked-only mode.
      if (!parse_into(text, info)) return std::nullopt;
      break;
  }
  // A text pid gives an absent number here.
  return PerchFacts{info.state, info.pid.number(), info.parent_pid};
}

std::string InfoJson::to_json() const {
  Json j = Json::object();
  j["kiv_id"] = kiv_id;
  j["started"] = started;
  j["mode"] = mode;
  // pid is written as whichever form it holds, so a text pid such as BUSY survives a round trip.
  if (auto n = pid.number())
    j["pid"] = *n;
  else
    j["pid"] = *pid.text();
  j["session_id"] = session_id;
  j["state"] = std::string(perch_state_text(state));
  // Absent optional members are left out rather than written as null, and an empty project_history
  // is left out too.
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
  // Unlike InfoJson, both history lists are always written, empty arrays included, while
  // last_project_name is left out when absent.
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
