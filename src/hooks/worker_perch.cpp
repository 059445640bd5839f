/*
 * Makes and retires the perches of a Self's subagents. The SubagentStart hook reads the session id
 * and the agent id, finds the session's Self through HookPerches, and spawn_worker_perch claims
 * the next number under the Self's counter lock. It then builds the nested folder with its inbox,
 * ready file and info.json, and prints the notice as the hook's output line. The SubagentStop hook
 * scans the same nested folder for each worker whose record holds the ending agent id and resets
 * its markers. The counter file and its lock in the Self's folder are the state that concurrent
 * starts share.
 */
#include "hooks/worker_perch.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <limits>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "hooks/perch_lookup.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "registry/records.hpp"
#include "transport/hook_output.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// When the lock is not had within one second, no worker is made and the hook prints nothing.
constexpr std::chrono::milliseconds COUNTER_LOCK_TIMEOUT{1000};
// Worker folders already there (left by an older program) are passed over,
// within reason.
constexpr int MAX_TAKEN_NUMBERS = 1024;

// A worker id takes the name of its folder; the subagent's agent id goes
// into its record and later lookups.
std::optional<std::string> safe_id(const std::optional<std::optional<std::string>>& value) {
  // An absent field, a field holding no text, or text failing the session-id check all give
  // absent, so a bad agent id is dropped rather than failing the hook.
  if (!value || !*value || !validate_session_id(**value)) return std::nullopt;
  return **value;
}

// The session id is required; the agent id may be missing, and the stop hook then has nothing to
// match.
struct SubagentInput {
  std::string session_id;
  std::optional<std::string> agent_id;
};

std::optional<SubagentInput> read_subagent_input(const HookInput& input) {
  auto session = input.session_id();
  // Without a session id both hooks end at once with status 0.
  if (!session) return std::nullopt;
  return SubagentInput{std::move(*session), safe_id(input.text("agent_id"))};
}

// Takes the next free number under the parent's counter lock: its folder
// made, the counter advanced to it. Absent when none can be had.
std::optional<PerchId> claim_worker_folder(const PerchId& parent_id, const fs::path& parent_folder) {
  // The lock lives until the function returns, over the counter read, the folder creation and the
  // counter write, so two starts cannot read the same last number.
  auto lock = platform::FileLock::acquire(parent_folder / ".working-counter.lock", COUNTER_LOCK_TIMEOUT);
  if (!lock) return std::nullopt;
  const fs::path counter = parent_folder / WORKING_COUNTER_FILE;
  auto text = platform::read_record_file(counter);
  // A missing counter counts as 0, so the first worker gets number 1.
  std::uint32_t number = text ? parse_working_counter(*text) : 0;
  std::error_code ec;
  for (int tries = 0; tries < MAX_TAKEN_NUMBERS; ++tries) {
    // At the 32-bit maximum the claim stops, so numbering never starts over at 1.
    if (number == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;  // never wraps to 0
    ++number;
    // A long parent's worker may pass a perch id's bound.
    auto worker = validate_perch_id(fmt::format("{}-w{}", parent_id, number));
    // For parent "abc" and number 3 the id is "abc-w3"; when it fails validation, bigger numbers
    // would only be longer, so the claim gives up.
    if (!worker) return std::nullopt;
    fs::create_directories(parent_folder / "nested", ec);
    // create_directory returns false without an error when the folder already exists, so that
    // number is skipped and the next is tried, up to 1024 times.
    if (ec || !fs::create_directory(parent_folder / "nested" / worker->str(), ec)) {
      if (ec) return std::nullopt;
      continue;  // another worker's, never shared
    }
    (void)atomic_write_string(counter, std::to_string(number));
    return std::move(*worker);
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t parse_working_counter(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Trimming first lets "  +42\n" read as 42; the cast cannot lose value because parse_decimal is
  // bounded by the 32-bit maximum.
  return static_cast<std::uint32_t>(parse_decimal(text, std::numeric_limits<std::uint32_t>::max()).value_or(0));
}

std::optional<PerchId> spawn_worker_perch(const PerchId& parent_id, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& agent_id) {
  // Only Self perches get workers, so a worker never spawns workers of its own.
  if (perch_path::classify(parent_id) != PerchKind::Self_) return std::nullopt;
  auto parent_folder = perch_dir(parent_id);
  if (!parent_folder) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*parent_folder, ec);  // so that the counter is always kept
  if (ec) return std::nullopt;
  auto worker = claim_worker_folder(parent_id, *parent_folder);
  if (!worker) return std::nullopt;

  const fs::path folder = *parent_folder / "nested" / worker->str();
  fs::create_directories(inbox_dir_at(folder), ec);
  if (ec) return std::nullopt;
  (void)platform::create_file_exclusive(ready_file_at(folder), "");
  InfoJson record;
  record.kiv_id = worker->str();
  record.started = platform::now_local_iso8601();
  record.mode = "working";
  // Pid 0 with state Working is the offline mark the stop hook and sweep rely on.
  record.pid = PidValue(0u);
  record.session_id = session_id.value_or("");
  record.state = PerchState::Working;
  record.parent_id = parent_id.str();
  record.agent_id = agent_id;
  // On failure the claimed folder and number stay taken.
  if (!atomic_write_string(info_file_at(folder), record.to_json())) return std::nullopt;
  return worker;
}

std::string working_perch_notice(std::string_view worker_id, std::string_view parent_id) {
  // With worker "abc-w3" and parent "abc" the command reads "$KIV send abc abc-w3".
  return fmt::format(
      "[WORKING_PERCH_NOTICE] Your kiv perch is {0}, a worker of {1}. Report to your parent with: "
      "echo '<text>' | $KIV send {1} {0}",
      worker_id, parent_id);
}

ExitStatus run_hook_subagent_start() {
  auto input = read_subagent_input(read_hook_input());
  if (!input) return 0;
  auto perches = HookPerches::open();
  if (!perches) return end_hook_on_stop(perches.error());
  // The Self of the session, never a worker: the lookups answer Self perches only.
  auto parent = perches->find_for_session(input->session_id);
  if (!parent) return 0;
  auto worker = spawn_worker_perch(*parent, input->session_id, input->agent_id);
  if (!worker) return 0;
  // The notice reaches the subagent only through this hook-specific output line.
  const std::string line = hook_specific_output_line("SubagentStart", working_perch_notice(*worker, *parent));
  (void)print_hook_output(line);
  return 0;
}

ExitStatus run_hook_subagent_stop() {
  auto input = read_subagent_input(read_hook_input());
  // Without an agent id no worker record could be matched.
  if (!input || !input->agent_id) return 0;
  auto perches = HookPerches::open();
  if (!perches) return end_hook_on_stop(perches.error());
  auto self = perches->find_for_session(input->session_id);
  if (!self) return 0;
  auto self_folder = perch_dir(*self);
  if (!self_folder) return 0;
  std::error_code ec;
  fs::directory_iterator it(*self_folder / "nested", ec);
  // A missing nested folder or any listing error ends the scan quietly.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string id = platform::utf8_of(it->path().filename());
    if (!is_worker_perch(id)) continue;
    auto record = read_perch_record_at(it->path());
    // Every matching worker is reset, not only the first.
    if (record && record->agent_id == input->agent_id) (void)reset_perch_markers(it->path(), id);
  }
  return 0;
}

}  // namespace kiv
