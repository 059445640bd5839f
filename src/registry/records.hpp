#pragma once
// The perch record kept in every perch's info.json, the per-agent record of
// the tracked store, and their history entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace kiv {

enum class PerchState { Listener, Capsule, Live, Dazeza, Spine, Touch, Working };

// The lower-case word stored in records ("psyche" for a Dazeza).
std::string_view perch_state_text(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view text);

// The text a listener leaves in `pid` when it stops.
inline constexpr std::string_view BUSY_PID_TEXT = "BUSY";

// A perch's pid: a process number, or a text meaning no process is on record.
class PidValue {
 public:
  PidValue(std::uint32_t number) : value_(number) {}
  static PidValue text(std::string text) { return PidValue(std::move(text)); }

  std::optional<std::uint32_t> number() const {
    if (auto* n = std::get_if<std::uint32_t>(&value_)) return *n;
    return std::nullopt;
  }
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  bool operator==(const PidValue&) const = default;

 private:
  explicit PidValue(std::string text) : value_(std::move(text)) {}
  std::variant<std::uint32_t, std::string> value_;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;

  // One item of a project_history list read as generic JSON.
  static std::optional<ProjectHistoryEntry> from_json(const json::Json& value);
};

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

// What a walk over many perches goes by in a perch record.
struct PerchFacts {
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> pid;  // absent for a text ("BUSY")
  std::optional<std::uint32_t> parent_pid;
};

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid{0u};
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;

  // A fresh record stamped with the local time of the call.
  static InfoJson create(std::string kiv_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // The whole text of an info.json; absent when it does not hold this record.
  static std::optional<InfoJson> parse(std::string_view text);
  // The same into `info`, whose texts keep their room: a walk over many
  // records reads each into one. False (and `info` unspecified) when the
  // text does not hold the record.
  static bool parse_into(std::string_view text, InfoJson& info);
  // Whether the text holds the record, as parse reads it, and its facts;
  // its texts are checked, not kept.
  static std::optional<PerchFacts> facts(std::string_view text);
  // Compact JSON with the keys in record order, absent values left out.
  std::string to_json() const;

  bool operator==(const InfoJson&) const = default;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;

  static std::optional<TrackedAgentInfo> parse(std::string_view text);
  std::string to_json() const;

  bool operator==(const TrackedAgentInfo&) const = default;
};

}  // namespace kiv
