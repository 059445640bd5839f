/*
 * Moves the older flat layout into agents/<id>/ worktrees and commits it there. In that layout,
 * files named <id>.log, <id>.md and <id>-memformat.xml lie directly in the tracked root.
 * migrate_legacy removes a stray .git in the root, gathers ids from the file names, and prepares
 * the seed only when some id is found. It hands each id to migrate_agent, which makes the
 * worktree, moves the files present, adds an info.json built from the perch record, and commits
 * under the branch's files lock. A failure for one agent is warned on standard error and skipped;
 * the count of agents whose commit succeeded is returned.
 */
#include "store/tracked_migrate.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/stamp.hpp"
#include "store/tracked_locks.hpp"
#include "store/worktree.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct LegacyFile {
  std::string_view suffix;       // after the id in the tracked root
  std::string_view destination;  // in agents/<id>/
};
// The order files are examined, moved and committed in.
constexpr LegacyFile LEGACY_FILES[] = {
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
};
// Tried in this order when an id is cut from a file name.
constexpr std::string_view ID_SUFFIXES[] = {"-memformat.xml", ".log", ".md"};
// A file like "agents.log" or "seed.md" yields no id, so these names never become an agent's
// worktree.
constexpr std::string_view RESERVED_IDS[] = {"seed", "agents", "projects"};

// Each git command of a migration commit may take up to 2 s.
constexpr auto MIGRATION_COMMIT_LIMIT = std::chrono::milliseconds(2000);

// Legacy ids are any name of the id alphabet: an older program wrote them
// without the bound of an agent id.
std::optional<IdName> candidate_id(const std::string& name) {
  // The first suffix that matches is cut: "a1-memformat.xml" gives "a1". The id must then pass
  // validate_id_chars, or the file is left alone.
  for (std::string_view suffix : ID_SUFFIXES) {
    if (!std::string_view(name).ends_with(suffix)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - suffix.size());
    for (std::string_view reserved : RESERVED_IDS)
      if (id == reserved) return std::nullopt;
    return validate_id_chars(id);
  }
  return std::nullopt;
}

// A .git entry in the tracked root is removed with all it holds; a failure only warns, and the
// migration goes on.
void remove_ghost(const fs::path& root) {
  const fs::path ghost = root / ".git";
  if (!platform::entry_exists(ghost)) return;
  const std::string shown = to_forward_slash(platform::utf8_of(ghost));
  std::error_code ec;
  fs::remove_all(ghost, ec);
  if (ec)
    std::fprintf(stderr, "WARNING: failed to remove ghost tracked/.git/ at %s: %s (continuing)\n", shown.c_str(),
                 ec.message().c_str());
  else
    std::fprintf(stderr, "tracked: removed Phase 23-era ghost .git/ at %s\n", shown.c_str());
}

// A legacy file that is there and is a plain file; the others are reported.
bool is_present(const fs::path& path) {
  std::error_code ec;
  // fs::exists follows links, so the symlink_status check after it is what skips a link whose
  // target does exist.
  if (!fs::exists(path, ec)) return false;  // a dangling link counts as missing
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    std::fprintf(stderr, "WARNING: cannot stat legacy file %s: %s\n", platform::utf8_of(path).c_str(),
                 ec.message().c_str());
    return false;
  }
  if (fs::is_symlink(status)) {
    std::fprintf(stderr, "WARNING: skipping symlinked legacy file %s\n", platform::utf8_of(path).c_str());
    return false;
  }
  if (!fs::is_regular_file(status)) {
    std::fprintf(stderr, "WARNING: skipping non-regular legacy file %s\n", platform::utf8_of(path).c_str());
    return false;
  }
  return true;
}

// Moves one legacy file into the worktree; true when its new name is to be
// committed.
bool move_legacy(const fs::path& legacy, const fs::path& destination) {
  std::error_code ec;
  // Rename can fail, for instance across file systems; the file is then copied, replacing any
  // destination file, and the legacy one removed.
  fs::rename(legacy, destination, ec);
  if (!ec) return true;
  fs::copy_file(legacy, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "WARNING: cannot migrate %s: rename failed and copy failed (%s)\n",
                 platform::utf8_of(legacy).c_str(), ec.message().c_str());
    return false;
  }
  // A copy whose source cannot be removed still counts as moved: its new name is committed and the
  // legacy file stays in the root.
  if (!fs::remove(legacy, ec) || ec)
    std::fprintf(stderr, "WARNING: copied %s to %s but could not remove legacy: %s\n",
                 platform::utf8_of(legacy).c_str(), platform::utf8_of(destination).c_str(), ec.message().c_str());
  return true;
}

bool migrate_agent(const fs::path& root, const fs::path& seed, const IdName& id, bool orphan_recovery) {
  std::vector<std::pair<fs::path, std::string_view>> present;
  for (const auto& f : LEGACY_FILES) {
    fs::path legacy = root / (id.str() + std::string(f.suffix));
    if (is_present(legacy)) present.emplace_back(legacy, f.destination);
  }
  if (present.empty()) return false;
  // The worktree is made only when at least one legacy file is present.
  auto worktree = make_worktree(seed, WorktreeKind::Agent, id);
  if (!worktree) {
    std::fprintf(stderr, "WARNING: cannot create worktree for %s: %s (skipping migration for this agent)\n",
                 id.str().c_str(), worktree.error().display().c_str());
    return false;
  }
  std::vector<std::string> names;
  for (const auto& [legacy, destination] : present)
    if (move_legacy(legacy, *worktree / destination)) names.emplace_back(destination);
  if (names.empty()) return false;
  std::error_code ec;
  // synthesize_tracked_info runs first; an info.json that already existed is committed too, since
  // the exists check runs only when synthesis wrote nothing.
  if (synthesize_tracked_info(id) || fs::exists(*worktree / "info.json", ec)) names.emplace_back("info.json");
  const std::string subject = orphan_recovery
                                  ? fmt::format("migrate: {} \u2014 import legacy flat layout (orphan recovery)", id)
                                  : fmt::format("migrate: {} \u2014 import legacy flat layout", id);
  // When the lock is not had in time, the commit fails with lock_timed_out's error and the moved
  // files stay in the worktree uncommitted.
  auto held = lock_worktree_files(agent_branch(id));
  auto committed = held ? commit_in_worktree(*worktree, names, subject, TrailerScope::Agent, MIGRATION_COMMIT_LIMIT, *held)
                        : Result<void, TrackedError>(Err{lock_timed_out()});
  if (!committed) {
    std::fprintf(stderr, "WARNING: migration commit failed for %s: %s (files moved on disk but not committed)\n",
                 id.str().c_str(), committed.error().display().c_str());
    return false;
  }
  return true;
}

// When the perch record was last written, else now.
std::string fallback_timestamp(const fs::path& perch_info) {
  std::error_code ec;
  auto mtime = fs::last_write_time(perch_info, ec);  // follows links
  if (ec) return platform::now_iso_utc();
  // The file time is converted to system time and floored to whole seconds before iso_utc formats
  // it.
  auto sys = std::chrono::file_clock::to_sys(mtime);
  return iso_utc(std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count());
}

std::vector<ProjectHistoryEntry> converted_project_history(const fs::path& perch_folder, const std::string& fallback) {
  std::vector<ProjectHistoryEntry> out;
  auto value = read_perch_json_at(perch_folder, {.utf8 = true});
  if (!value) return out;
  const json::Json* history = json::find(*value, "project_history");
  if (history == nullptr || !history->is_array()) return out;
  for (const json::Json& entry : *history) {
    // A plain string entry becomes a history entry with that name, an empty second field and the
    // fallback time twice. Objects that from_json rejects, and values of other types, are dropped.
    if (const std::string* name = json::as_string(entry))
      out.push_back({*name, "", fallback, fallback});
    else if (entry.is_object())
      if (auto e = ProjectHistoryEntry::from_json(entry)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Result<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery) {
  auto tracked = tracked_root();
  if (!tracked) return Err{TrackedError::stopped(tracked.error())};
  const fs::path& root = *tracked;
  std::error_code ec;
  // A missing root means nothing to migrate, and the seed is not touched.
  if (!fs::exists(root, ec)) return std::size_t{0};
  remove_ghost(root);

  fs::directory_iterator it(root, ec);
  if (ec) return Err{TrackedError::io_error(ec)};
  std::set<IdName> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating stops the scan, but the ids found so far are still migrated.
    if (ec) break;
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    // Symlinks are let through here and turned away later by is_present with a warning.
    if (entry_ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
    std::string name = platform::utf8_of(it->path().filename());
    if (!is_valid_utf8(name)) continue;
    if (auto id = candidate_id(name)) ids.insert(std::move(*id));
  }
  if (ids.empty()) return std::size_t{0};

  auto seed = prepare_seed();
  if (!seed) return Err{seed.error()};
  std::size_t migrated = 0;
  // The set merges the ids of one agent's several files and walks them in sorted order, so each
  // agent is migrated once.
  for (const auto& id : ids)
    if (migrate_agent(root, seed->path, id, orphan_recovery)) ++migrated;
  if (migrated > 0) std::fprintf(stderr, "migrated %zu agents to forked layout\n", migrated);
  return migrated;
}

bool synthesize_tracked_info(const IdName& agent_id) {
  auto tracked_info = tracked_agent_info_path(agent_id);
  auto perch_folder = perch_dir(agent_id);
  if (!tracked_info || !perch_folder) return false;
  const fs::path& path = *tracked_info;
  // An existing record is never overwritten; false then means nothing was written.
  if (platform::entry_exists(path)) return false;
  const std::string fallback = fallback_timestamp(info_file_at(*perch_folder));
  const std::string host = hostname();
  TrackedAgentInfo info;
  info.agent_id = agent_id.str();
  info.last_started = fallback;
  info.last_machine_name = host;
  info.project_history = converted_project_history(*perch_folder, fallback);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back({host, fallback, fallback});
  // True only when the record was written.
  return atomic_write_string(path, info.to_json()).ok();
}

}  // namespace kiv
