#pragma once
// wrapper-state.json in a Dazeza's perch folder: the identity of the
// Dazeza's `claude` session, which its wrapper publishes for a successor
// taking over in a handoff and for the commands that book the session in
// sessions.log (`live start`, `live signoff`).
//
// The file belongs to the Dazeza's wrapper. It is replaced atomically, so a
// reader sees the old record, the new one or none; readers never change it,
// except a handoff successor, which consumes it once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "registry/home.hpp"

namespace kiv {

inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";
// The pause between two reads of a retrying reader, and the number of reads
// a command makes before it goes on without the record (20 s).
inline constexpr std::chrono::milliseconds WRAPPER_STATE_RETRY_PAUSE{250};
inline constexpr std::uint32_t WRAPPER_STATE_READ_ATTEMPTS = 80;

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;  // Unix seconds
  bool pulse_psyche = false;

  bool operator==(const WrapperHandoffState&) const = default;

  // One object with exactly the three required keys ("pulse_psyche" may be
  // missing: false) of the right type and range, no key of the record twice,
  // unknown keys ignored; or an array of the values in field order.
  static std::optional<WrapperHandoffState> parse(std::string_view text);
  // Pretty-printed, two spaces, all four keys in order, no final line feed.
  std::string to_json() const;
};

// The perch folder of the id (a Dazeza id nests under its Self) joined with
// the file name.
PathResult wrapper_state_path(const PerchId& perch_id);
// The same with the Self given: the nested form under `self_id`.
PathResult wrapper_state_path_at(const AgentId& self_id, const PerchId& psyche_id);
// For reading: the nested copy, unless only the flat (older) copy exists or
// the flat one is strictly newer.
PathResult wrapper_state_path_resolved(const AgentId& self_id, const PerchId& psyche_id);

// Makes the parent folder (a failure there is left to the write) and
// replaces the file atomically. An unusable home folder fails with
// `io_error`.
Result<void, std::error_code> write_wrapper_state(const PerchId& perch_id, const WrapperHandoffState& record);
Result<void, std::error_code> write_wrapper_state_at(const AgentId& self_id, const PerchId& psyche_id,
                                                     const WrapperHandoffState& record);

// Reads and parses the file, then deletes it whether or not it parsed; a
// file that cannot be read is left alone.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);
// The record in the file at `path`; the file stays as it is.
std::optional<WrapperHandoffState> read_wrapper_state_file(const std::filesystem::path& path);
// The record at wrapper_state_path of the id; the file stays as it is.
std::optional<WrapperHandoffState> read_wrapper_state(const PerchId& perch_id);
// The record at the resolved path once it holds a session uuid, trying
// `attempts` times 250 ms apart. Prints one line on standard error: the time
// it took, or the warning that the row is skipped. `give_up`, when given, is
// asked after each read that found no session: true (the writer has gone,
// say) ends the wait at once, silently, for the caller to report.
std::optional<WrapperHandoffState> read_wrapper_state_with_attempts(const AgentId& self_id, const PerchId& psyche_id,
                                                                    std::string_view label, std::uint32_t attempts,
                                                                    const std::function<bool()>& give_up = {});
std::optional<WrapperHandoffState> read_wrapper_state_with_retry(const AgentId& self_id, const PerchId& psyche_id,
                                                                 std::string_view label,
                                                                 const std::function<bool()>& give_up = {});

}  // namespace kiv
