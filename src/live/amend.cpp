/*
 * Implements two live commands on a Self's stored context. The amend-signoff command joins the
 * words and hands them to amend_signoff_result. That function validates the id, uses the agent
 * worktree or, failing that, a plain folder at its path, and has write_amendment append the
 * section under the files lock. It then moves the commune cursor, bumps the tracked record and
 * commits through whichever path matches how the folder was had. The suppress-drift command
 * validates both names and writes an empty marker. The process-wide commit_failure_warned flag is
 * shared by both commit paths, so a commit failure is reported once.
 */
#include "live/amend.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "live/context_payload.hpp"
#include "live/self_id.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/project_names.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"
#include "store/tracked_record.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Shared by every caller in the process; the atomic exchange keeps the warning single even across
// threads.
std::atomic<bool> commit_failure_warned{false};

std::string invalid_id(std::string_view id) { return std::string(INVALID_ID_PREFIX) + std::string(id); }

// Rewrites the live file with the amendment, holding the agent worktree's
// files lock over the read and the write only.
Result<void, std::string> write_amendment(const fs::path& file, std::string_view branch, std::string_view when,
                                          const Stamp& here, std::string_view message) {
  // The lock is released when `held` goes out of scope, so it spans the read and the rewrite and
  // nothing after.
  auto held = lock_worktree_files(branch);
  if (!held) return Err{"failed to write amended context: " + files_lock_missed(branch)};
  auto old = platform::read_text_file(file);
  if (!old) return Err{"failed to read context file: " + old.error().message()};
  // Text that is not UTF-8 is refused rather than rewritten around.
  if (!is_valid_utf8(*old))
    return Err{"failed to read context file: " + std::make_error_code(std::errc::illegal_byte_sequence).message()};
  // With old text "notes\n\n" the result is "notes\n\n## Post-Signoff Amendment (T)\n" then the
  // stamp's front matter, the message and one line feed; trimming first keeps exactly one blank
  // line before the heading.
  const std::string amended = fmt::format("{}\n\n## Post-Signoff Amendment ({})\n{}{}\n", trim_end_unicode(*old), when,
                                          yaml_frontmatter(here), message);
  if (auto written = atomic_write_string(file, amended); !written)
    return Err{"failed to write amended context: " + written.error().message()};
  return {};
}

}  // namespace

void warn_tracked_commit_failed(std::string_view self_id, const TrackedError& error) {
  // exchange returns the old value, so only the first caller sees false and prints.
  if (commit_failure_warned.exchange(true)) return;
  const std::string line = fmt::format(
      "WARNING: tracked commit failed for {}: {} (payload still on disk; further failures silenced)\n", self_id,
      error.display());
  std::fputs(line.c_str(), stderr);
}

Result<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id_text, std::string_view message) {
  // The message is trimmed of Unicode white space; one of only white space is refused.
  const std::string_view text = trim_unicode(message);
  if (text.empty()) return Err{std::string("empty amendment body")};
  auto valid = validate_agent_id(self_id_text);
  // The id is checked before any path or branch name is built from it.
  if (!valid) return Err{invalid_id(self_id_text)};
  const AgentId& self_id = *valid;

  // Without git (or with a broken store) the amendment is still written, in
  // the folder the worktree would be; only its commit is missed.
  fs::path folder;
  auto worktree = ensure_agent_worktree(self_id);
  // Remembered so the commit step later picks the matching commit path.
  const bool ensured = static_cast<bool>(worktree);
  if (ensured) {
    folder = *worktree;
  } else {
    auto path = agent_worktree_path(self_id);
    if (!path) return Err{"failed to create worktree dir: " + path.error().message};
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (ec) return Err{"failed to create worktree dir: " + ec.message()};
    // The worktree failure is reported through the shared once-only warning before falling back.
    warn_tracked_commit_failed(self_id, worktree.error());
    folder = std::move(*path);
  }

  const fs::path file = folder / "live_context.md";
  std::error_code ec;
  // An error from exists also counts as no file, giving NO-CONTEXT.
  if (!fs::exists(file, ec))
    return Err{fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", self_id)};
  const std::string when = platform::now_local_iso8601();
  const Stamp here = stamp();
  const std::string branch = agent_branch(self_id);
  if (auto written = write_amendment(file, branch, when, here, text); !written) return Err{written.error()};

  // The cursor moves only after the amendment is written.
  write_last_commune_epoch_now(self_id);
  const fs::path cwd = fs::current_path(ec);
  const bool record_changed =
      bump_tracked_agent_info(self_id, "signoff", derive_current_repo_names(), head_branch_or_empty(ec ? fs::path() : cwd));
  std::vector<std::string> files{"live_context.md"};
  // info.json joins the commit only when the record actually changed.
  if (record_changed) files.emplace_back("info.json");
  const std::string subject = compose_commit_subject("amend-signoff", self_id, "live_context", text);
  auto committed = ensured ? commit_ensured_payload(folder, branch, TrailerScope::Agent, files, subject, here)
                           : commit_agent_payload(self_id, files, subject);
  if (!committed) warn_tracked_commit_failed(self_id, committed.error());
  // Reached even after a failed commit: the amendment is on disk and counts as done.
  return AmendSignoffOutcome{true};
}

Result<void, std::string> suppress_drift_result(std::string_view self_id_text, std::string_view project_text) {
  auto self_id = validate_agent_id(self_id_text);
  if (!self_id) return Err{invalid_id(self_id_text)};
  // The project name must pass the same agent-id check.
  auto project = validate_agent_id(project_text);
  if (!project) return Err{invalid_id(project_text)};
  auto dir = suppressions_dir();
  if (!dir) return Err{"failed to create suppression dir: " + dir.error().message};
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Err{"failed to create suppression dir: " + ec.message()};
  auto marker = suppression_marker_path(*self_id, *project);
  // No marker path for the pair is reported as an invalid argument.
  if (!marker) return Err{"failed to write suppression marker: " + std::make_error_code(std::errc::invalid_argument).message()};
  // The atomic write replaces any existing marker, so suppressing twice succeeds.
  if (auto written = atomic_write_string(*marker, ""); !written)
    return Err{"failed to write suppression marker: " + written.error().message()};
  return {};
}

ExitStatus run_live_amend_signoff(const cli::LiveCommands::AmendSignoff& command) {
  std::string message;
  // Words {"fixed", "typo"} become "fixed typo"; no words give an empty message, which is refused
  // as an empty body.
  for (const std::string& word : command.message) {
    if (!message.empty()) message += ' ';
    message += word;
  }
  auto amended = amend_signoff_result(command.self_id, message);
  if (!amended) return error_line(amended.error());
  kiv_status("\u2714", "AMENDED:" + command.self_id);
  return 0;
}

ExitStatus run_live_suppress_drift(const cli::LiveCommands::SuppressDrift& command) {
  auto suppressed = suppress_drift_result(command.self_id, command.project);
  if (!suppressed) return error_line(suppressed.error());
  kiv_status("\u2714", "DRIFT-SUPPRESSED:" + command.self_id + " " + command.project);
  return 0;
}

}  // namespace kiv
