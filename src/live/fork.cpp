/*
 * Forks a Self's stored context into a new Self. Both ids are validated, the new id must be a
 * Self's with no perch info file, and the source must have a live_context.md. Under the new
 * agent's worktree files lock the live context is copied, where a failure is fatal, and the memory
 * format is copied when present, where a failure is only warned. The tracked record is then bumped
 * and the copied files are committed on the new agent's branch, with a commit failure only warned.
 * The command then prints FORKED and starts the new agent as a live Self.
 */
#include "live/fork.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "live/start.hpp"
#include "platform/atomic_write.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "store/project_names.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"
#include "store/tracked_record.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LIVE_FILE = "live_context.md";
constexpr std::string_view MEMFORMAT_FILE = "memformat.xml";

// Writes the text as given without adding a line feed; each caller ends its text with one.
void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Copies a stored context text over `to` through the atomic writer.
Result<void, std::error_code> copy_context_file(const fs::path& from, const fs::path& to) {
  auto text = platform::read_text_file(from);
  if (!text) return Err{text.error()};
  // The whole text is read before writing, so a failed read leaves `to` untouched.
  return atomic_write_string(to, *text);
}

}  // namespace

Result<AgentId, std::string> fork_files_only(std::string_view src_text, std::string_view new_id_text) {
  auto valid_src = validate_agent_id(src_text);
  // Error texts begin with a token the caller matches (INVALID_SRC, INVALID_NEW_ID, INVALID_FORK,
  // COLLISION, NO_CONTEXT or COPY_FAILED), except those passed up from perch_dir or
  // agent_worktree_path.
  if (!valid_src) return Err{fmt::format("INVALID_SRC:{} ({})", src_text, valid_src.error().display())};
  auto valid_new_id = validate_agent_id(new_id_text);
  if (!valid_new_id) return Err{fmt::format("INVALID_NEW_ID:{} ({})", new_id_text, valid_new_id.error().display())};
  const AgentId& src = *valid_src;
  const AgentId& new_id = *valid_new_id;
  if (src == new_id) return Err{fmt::format("INVALID_FORK:{} src and new_id must differ", src)};
  // The new agent is started as a Self; a Dazeza, worker, spine or touch id
  // would start a wrapper for a perch of another kind.
  if (perch_path::classify(new_id) != PerchKind::Self_)
    return Err{fmt::format("INVALID_NEW_ID:{} (a Dazeza, worker, spine or touch id is not a Self's)", new_id)};
  auto new_perch = perch_dir(new_id);
  if (!new_perch) return Err{new_perch.error().message};
  // An existing info file marks an existing perch; a perch folder without one does not block the
  // fork.
  if (platform::entry_exists(info_file_at(*new_perch)))
    return Err{fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id)};

  // A context committed but not checked out, or one of the older flat
  // layout, is on disk once the worktrees are ensured.
  (void)ensure_agent_worktree(src);
  (void)ensure_agent_worktree(new_id);
  auto src_dir = agent_worktree_path(src);
  if (!src_dir) return Err{src_dir.error().message};
  auto new_dir = agent_worktree_path(new_id);
  if (!new_dir) return Err{new_dir.error().message};
  const fs::path src_live = *src_dir / LIVE_FILE;
  const fs::path new_live = *new_dir / LIVE_FILE;
  const fs::path src_memformat = *src_dir / MEMFORMAT_FILE;
  const fs::path new_memformat = *new_dir / MEMFORMAT_FILE;
  // Only the live context is required; a source without a memformat forks with the live file
  // alone.
  if (!platform::entry_exists(src_live))
    return Err{fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md \u2014 nothing to fork)", src, src)};

  bool memformat_copied = false;
  {
    // No copy lands while a sync of the new agent's worktree has its
    // changes put aside.
    const std::string branch = agent_branch(new_id);
    auto held = lock_worktree_files(branch);
    auto copy_failed = [&](const std::string& why) {
      return Err{
          fmt::format("COPY_FAILED:{} -> {} ({})", platform::utf8_of(src_live), platform::utf8_of(new_live), why)};
    };
    // A missed lock is reported as a copy failure before anything is written.
    if (!held) return copy_failed(files_lock_missed(branch));
    std::error_code ec;
    fs::create_directories(new_live.parent_path(), ec);  // a failure shows in the copy
    if (auto copied = copy_context_file(src_live, new_live); !copied) return copy_failed(copied.error().message());
    if (platform::entry_exists(src_memformat)) {
      if (auto copied = copy_context_file(src_memformat, new_memformat); !copied)
        print_err(fmt::format("[fork] memformat copy failed (non-fatal): {}\n", copied.error().message()));
      else
        memformat_copied = true;
    }
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The record takes the repo names of the current folder and its branch. When the current folder
  // cannot be read, the branch is looked up for an empty path.
  const bool record_changed = bump_tracked_agent_info(new_id, "commune", derive_current_repo_names(),
                                                      head_branch_or_empty(ec ? fs::path() : cwd));
  std::vector<std::string> files{std::string(LIVE_FILE)};
  if (memformat_copied) files.emplace_back(MEMFORMAT_FILE);
  // info.json is added to the commit only when the bump changed the record.
  if (record_changed) files.emplace_back("info.json");
  const std::string subject =
      compose_commit_subject("context-save", new_id, memformat_copied ? "memformat" : "live_context", "fork");
  // A failed commit is only warned about; the copied files stay on disk and the new id is still
  // returned.
  if (auto committed = commit_agent_payload(new_id, files, subject); !committed)
    print_err(fmt::format("[fork] tracked commit failed for {} (payload still on disk): {}\n", new_id,
                          committed.error().display()));
  return new_id;
}

ExitStatus run_live_fork(const cli::LiveCommands::Fork& command) {
  if (auto kivery = kivery_dir(); !kivery) return stop_with(kivery.error());
  auto program = own_program("live fork");
  if (!program) return program.error();
  // The caller matches the token the text begins with.
  auto forked = fork_files_only(command.src, command.new_id);
  // Printed errors keep their leading token, so a caller can tell, for example, a collision from a
  // missing context.
  if (!forked) return error_line(forked.error());
  kiv_status("\u2714", fmt::format("FORKED:{}->{}", command.src, command.new_id));
  // The new Self starts as a fresh Start with the command's period and pulse options and the
  // program found above.
  return start_live_agent("live fork",
                          {std::move(*forked), command.period, command.pulse_psyche, StartKind::Start, *program});
}

}  // namespace kiv
