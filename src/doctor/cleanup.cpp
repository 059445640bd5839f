#include "doctor/cleanup.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <fmt/format.h>

#include "base/text.hpp"
#include "doctor/quarantine.hpp"
#include "hooks/session_cache.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"

namespace kiv::doctor {
namespace fs = std::filesystem;
namespace {

// The session id as the record's compact JSON writes it.
std::string session_match_text(std::string_view session_id) {
  return fmt::format("\"session_id\":\"{}\"", session_id);
}

std::string resolve_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto env = platform::get_env("KIV_SESSION_ID"); env && is_valid_utf8(*env)) return *env;
  return platform::fallback_session_id();
}

// Asks the recorded process to end, but only a process that was already
// running when the record was last written: one started since has merely
// been given the pid of the perch's ended process.
bool end_recorded_process(const fs::path& perch) {
  auto pid = get_pid_from_info(perch);
  if (!pid) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(info_file_at(perch), ec);
  if (ec) return false;
  const auto written_at = std::chrono::file_clock::to_sys(written);
  // The process table keeps start times to a clock tick.
  return platform::signal_if_started_by(*pid, platform::Signal::Terminate, written_at + std::chrono::seconds(1));
}

}  // namespace

Result<CleanupOutcome, Stop> cleanup_session(std::string_view id) {
  // The hooks' fast path from a session to its perch is dropped whatever
  // matches: it would only lead to the perches being taken offline here.
  if (auto cleared = clear_session_cache(); !cleared) return Err{cleared.error()};
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  CleanupOutcome outcome;
  if (id.empty()) return outcome;
  const std::string match = session_match_text(id);
  each_perch_folder(*kivery, [&](const fs::path& folder) {
    auto text = platform::read_record_file(info_file_at(folder));
    if (!text || text->find(match) == std::string::npos) return;
    const std::string perch_id = lossy_utf8(platform::utf8_of(folder.filename()));
    auto info = InfoJson::parse(*text);
    if (info && info->state == PerchState::Dazeza) return;
    ++outcome.matched;
    if (end_recorded_process(folder)) ++outcome.signalled;
    // Only a worker's folder goes whole; a record that does not read, or a
    // working record outside a worker's place, may be anyone's perch.
    if (info && info->state == PerchState::Working && is_worker_perch_path(folder)) {
      const FolderRemoval removal = remove_perch_folder(folder);
      if (removal.removed) ++outcome.removed;
    } else {
      (void)reset_perch_markers(folder, perch_id);
      ++outcome.reset;
    }
    kiv_status("✖", fmt::format("CLEANED:{} (session cleanup)", printable(perch_id)));
  });
  return outcome;
}

ExitStatus run_cleanup_session(const cli::Commands::CleanupSession& command) {
  const std::string id = resolve_session_id(command.session_id);
  auto outcome = cleanup_session(id);
  if (!outcome) return Err{outcome.error()};
  if (id.empty()) std::fputs("cleanup-session: empty session id; no perch matched\n", stderr);
  return 0;
}

}  // namespace kiv::doctor
