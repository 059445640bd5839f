#include "store/worktree.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/stamp.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ROOT_SUBJECT = "init: tracked seed";
constexpr std::string_view ROOT_DATE = "1970-01-01T00:00:00Z";
constexpr std::int64_t STALE_LOCK_SECS = 60;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "main" resolves in the seed: a loose reference or a packed one holding an
// object id. Read from the files, since this runs on every ensure.
bool main_resolves(const fs::path& seed) {
  if (auto loose = platform::read_record_file(seed / "refs" / "heads" / "main"))
    if (is_hex_object_id(trim(*loose))) return true;
  auto packed = platform::read_record_file(seed / "packed-refs");
  if (!packed) return false;
  for (std::string_view line : split_lines(*packed)) {
    line = trim(line);
    auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == "refs/heads/main" &&
        is_hex_object_id(line.substr(0, blank)))
      return true;
  }
  return false;
}

Result<void, TrackedError> bootstrap_step(std::vector<std::string> args) {
  auto run = run_git_with_timeout(args, std::nullopt, GIT_CREATE_TIMEOUT);
  if (!run) return Err{TrackedError::from_git(run.error())};
  return {};
}

// Every input of the root commit is fixed, so every machine's root commit
// has the same id and all branches share it.
Result<std::string, TrackedError> commit_root(const std::string& seed, const std::string& tree) {
  std::vector<std::string> args{"-C", seed, "-c", "commit.gpgsign=false", "commit-tree", tree,
                                "-m", std::string(ROOT_SUBJECT)};
  platform::EnvList env{{"GIT_AUTHOR_NAME", STORE_COMMITTER_NAME},
                        {"GIT_COMMITTER_NAME", STORE_COMMITTER_NAME},
                        {"GIT_AUTHOR_EMAIL", STORE_COMMITTER_EMAIL},
                        {"GIT_COMMITTER_EMAIL", STORE_COMMITTER_EMAIL},
                        {"GIT_COMMITTER_DATE", std::string(ROOT_DATE)},
                        {"GIT_AUTHOR_DATE", std::string(ROOT_DATE)}};
  auto run = run_git_with_env(args, env, GIT_CREATE_TIMEOUT);
  if (run) return *run;
  const GitError& e = run.error();
  switch (e.kind) {
    case GitError::Kind::Nonzero:
      return Err{TrackedError::git_failed(e.stderr_text)};
    case GitError::Kind::Timeout:
      return Err{TrackedError::git_failed("git timed out")};
    case GitError::Kind::SpawnFailed:
      return Err{TrackedError::io_error(std::make_error_code(std::errc::no_such_file_or_directory))};
    case GitError::Kind::Io:
      return Err{TrackedError::io_error(e.io)};
  }
  return Err{TrackedError::io_error(std::make_error_code(std::errc::io_error))};
}

// The tree of the root commit, empty. Git knows it without its object, so
// a seed works without it, but `git fsck` reports it missing: it is
// written, and a note beside it says so. A seed made before it was written
// gets it the next time it is prepared; the note spares every later
// preparation a git run, whether git's upkeep has packed the object since or
// the repository names its objects otherwise.
constexpr std::string_view EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view EMPTY_TREE_NOTE = "info/kiv-empty-tree";

Result<std::string, TrackedError> write_empty_tree(const fs::path& seed) {
  auto tree = run_git_with_timeout({"-C", platform::utf8_of(seed), "hash-object", "-w", "-t", "tree", "--stdin"},
                                   std::string(), GIT_CREATE_TIMEOUT);
  if (!tree) return Err{TrackedError::from_git(tree.error())};
  (void)atomic_write_string(seed / EMPTY_TREE_NOTE, *tree + "\n");
  return *tree;
}

bool holds_empty_tree(const fs::path& seed) {
  return platform::entry_exists(seed / EMPTY_TREE_NOTE) ||
         platform::entry_exists(seed / "objects" / std::string(EMPTY_TREE.substr(0, 2)) /
                                std::string(EMPTY_TREE.substr(2)));
}

// The steps are idempotent: a bootstrap that stopped half way is completed
// by running them all again.
Result<void, TrackedError> bootstrap(const fs::path& seed_folder) {
  std::error_code ec;
  fs::create_directories(seed_folder, ec);
  if (ec) return Err{TrackedError::io_error(ec)};
  const std::string seed = platform::utf8_of(seed_folder);
  if (auto r = bootstrap_step({"init", "--bare", seed}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "gc.worktreePruneExpire", "never"}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "core.autocrlf", "false"}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "core.eol", "lf"}); !r) return r;
  auto tree = write_empty_tree(seed_folder);
  if (!tree) return Err{tree.error()};
  auto root = commit_root(seed, *tree);
  if (!root) return Err{root.error()};
  if (auto r = bootstrap_step({"-C", seed, "update-ref", "refs/heads/main", *root}); !r) return r;
  return bootstrap_step({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"});
}

void prune(const std::string& seed) {
  (void)run_git_with_timeout({"-C", seed, "worktree", "prune"}, std::nullopt, GIT_QUERY_TIMEOUT);
}

// The administrative folder the worktree's ".git" file names.
std::optional<fs::path> linked_admin_folder(const fs::path& target) {
  auto text = platform::read_record_file(target / ".git");
  if (!text) return std::nullopt;
  std::string_view line = trim(*text);
  if (!line.starts_with("gitdir:") || line.find('\n') != std::string_view::npos) return std::nullopt;
  fs::path dir = platform::path_from_utf8(trim(line.substr(7)));
  return dir.is_relative() ? target / dir : dir;
}

// The worktree's administrative folder: the one its ".git" file names (git
// numbers it when an agent and a project share a name), else the folder
// named after the worktree.
fs::path admin_folder(const fs::path& target, const fs::path& seed, std::string_view name) {
  return linked_admin_folder(target).value_or(seed / "worktrees" / platform::path_from_utf8(name));
}

bool same_entry(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The worktree is whole, as its files show: its ".git" file names an
// administrative folder of this seed with a HEAD, which names this ".git"
// file back and the seed as its common folder. Such a worktree needs no git
// at all; anything else goes the way that makes or mends it.
bool worktree_link_holds(const fs::path& target, const fs::path& seed) {
  auto admin = linked_admin_folder(target);
  if (!admin || !same_entry(admin->parent_path(), seed / "worktrees")) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*admin / "HEAD", ec))) return false;
  const auto named_from_admin = [&](std::string_view file) -> std::optional<fs::path> {
    auto text = platform::read_record_file(*admin / std::string(file));
    if (!text) return std::nullopt;
    fs::path named = platform::path_from_utf8(trim(*text));
    return named.is_relative() ? *admin / named : named;
  };
  auto back = named_from_admin("gitdir");
  auto common = named_from_admin("commondir");
  return back && common && same_entry(*back, target / ".git") && same_entry(*common, seed);
}

// A zero-byte index.lock older than a minute is what a killed git leaves
// behind; it would fail every later commit in the worktree.
void remove_stale_index_lock(const fs::path& admin) {
  fs::path lock = admin / "index.lock";
  std::error_code ec;
  auto status = fs::symlink_status(lock, ec);
  if (ec || !fs::is_regular_file(status)) return;
  auto size = fs::file_size(lock, ec);
  if (ec || size != 0) return;
  auto mtime = fs::last_write_time(lock, ec);
  if (ec) return;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - mtime);
  if (age.count() <= STALE_LOCK_SECS) return;
  const std::string shown = to_forward_slash(platform::utf8_of(lock));
  if (fs::remove(lock, ec) && !ec)
    std::fprintf(stderr, "tracked: removed stale index.lock at %s (>60s old, 0 bytes)\n", shown.c_str());
  else
    std::fprintf(stderr, "WARNING: failed to remove stale index.lock at %s: %s (continuing)\n", shown.c_str(),
                 ec.message().c_str());
}

// A worktree add's failure other than a nonzero exit.
TrackedError add_failure(const GitError& e, std::string_view timeout_text) {
  if (e.kind == GitError::Kind::Timeout) return TrackedError::git_failed(std::string(timeout_text));
  return TrackedError::from_git(e);
}

std::string utc_compact_now() {
  auto t = utc_civil(platform::unix_now());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

Result<fs::path, TrackedError> create_worktree(const std::string& seed, WorktreeKind kind, const IdName& name,
                                               const fs::path& target) {
  const std::string branch = kind == WorktreeKind::Agent ? agent_branch(name) : project_branch(name);
  const std::string relative =
      fmt::format("../{}/{}", kind == WorktreeKind::Agent ? "agents" : "projects", name);
  auto first = run_git_with_timeout({"-C", seed, "worktree", "add", relative, "-b", branch, "main"}, std::nullopt,
                                    GIT_CREATE_TIMEOUT);
  if (first) return target;
  if (first.error().kind != GitError::Kind::Nonzero) return Err{add_failure(first.error(), "worktree add timed out")};
  const std::string lowered = ascii_lower(first.error().stderr_text);
  if (!contains(lowered, "already exists") && !contains(lowered, "already used by worktree"))
    return Err{TrackedError::worktree_failed(first.error().stderr_text)};

  prune(seed);
  auto second = run_git_with_timeout({"-C", seed, "worktree", "add", relative, branch}, std::nullopt,
                                     GIT_CREATE_TIMEOUT);
  if (second) return target;
  if (second.error().kind != GitError::Kind::Nonzero)
    return Err{add_failure(second.error(), "worktree add (fallback) timed out")};
  const std::string& text = second.error().stderr_text;
  if (contains(ascii_lower(text), "already exists") && platform::entry_exists(target) &&
      !platform::entry_exists(target / ".git")) {
    auto salvaged = salvage_pre_populated(seed, relative, branch, target, GIT_CREATE_TIMEOUT);
    if (salvaged) return salvaged;
  }
  return Err{TrackedError::worktree_failed(text)};
}

}  // namespace

// ---- Seed and worktrees --------------------------------------------------------

Result<SeedReady, TrackedError> prepare_seed() {
  auto seed = seed_path();
  if (!seed) return Err{TrackedError::stopped(seed.error())};
  // Hooks of several sessions may all meet a missing seed at once; git's
  // init fails while another one is filling the same folder. (Not obtained
  // in time: go on unguarded.)
  auto lock = lock_seed_records();
  // The records of worktrees that have gone are pruned when a worktree is
  // made, where they would stand in the way.
  if (platform::entry_exists(*seed / "HEAD") && main_resolves(*seed)) {
    if (!holds_empty_tree(*seed)) (void)write_empty_tree(*seed);
    return SeedReady{std::move(*seed), false};
  }
  if (auto made = bootstrap(*seed); !made) return Err{made.error()};
  return SeedReady{std::move(*seed), true};
}

Result<fs::path, TrackedError> make_worktree(const fs::path& seed, WorktreeKind kind, const IdName& name) {
  auto target = kind == WorktreeKind::Agent ? agent_worktree_path(name) : project_worktree_path(name);
  if (!target) return Err{TrackedError::stopped(target.error())};
  const std::string s = platform::utf8_of(seed);
  if (worktree_link_holds(*target, seed)) {
    remove_stale_index_lock(admin_folder(*target, seed, name));
    return std::move(*target);
  }
  {
    // Two processes making the same worktree would race on its branch and
    // folder; the second waits and then finds the worktree made.
    auto lock = lock_seed_records();
    prune(s);
    if (!platform::entry_exists(*target / ".git")) return create_worktree(s, kind, name, *target);
  }
  remove_stale_index_lock(admin_folder(*target, seed, name));
  return std::move(*target);
}

Result<fs::path, TrackedError> salvage_pre_populated(const std::string& seed, const std::string& relative_target,
                                                     const std::string& branch, const fs::path& target,
                                                     std::chrono::milliseconds limit) {
  const fs::path parent = target.parent_path();
  const std::string name = platform::utf8_of(target.filename());
  if (parent.empty() || name.empty())
    return Err{TrackedError::worktree_failed("no parent folder or name to salvage")};
  const fs::path aside = parent / platform::path_from_utf8(fmt::format("{}.salvage-{}", name, utc_compact_now()));
  std::error_code ec;
  fs::rename(target, aside, ec);
  if (ec) return Err{TrackedError::io_error(ec)};

  bool made = false;
  auto first = run_git_with_timeout({"-C", seed, "worktree", "add", relative_target, "-b", branch, "main"},
                                    std::nullopt, limit);
  if (first) {
    made = true;
  } else if (first.error().kind == GitError::Kind::Nonzero &&
             contains(ascii_lower(first.error().stderr_text), "already exists")) {
    made = static_cast<bool>(
        run_git_with_timeout({"-C", seed, "worktree", "add", relative_target, branch}, std::nullopt, limit));
  }
  if (!made) {
    fs::rename(aside, target, ec);
    return Err{TrackedError::worktree_failed("worktree add failed after moving the folder aside")};
  }

  fs::directory_iterator it(aside, ec);
  if (ec) return Err{TrackedError::io_error(ec)};
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::size_t restored = 0;
  for (const fs::path& from : entries) {
    const fs::path to = target / from.filename();
    std::error_code move_ec;
    fs::rename(from, to, move_ec);
    if (move_ec)
      std::fprintf(stderr, "tracked: salvage failed to restore %s -> %s: %s (continuing)\n",
                   platform::utf8_of(from).c_str(), platform::utf8_of(to).c_str(), move_ec.message().c_str());
    else
      ++restored;
  }
  fs::remove(aside, ec);  // only when empty: entries that failed to move stay there
  std::fprintf(stderr,
               "tracked: salvaged pre-populated %s (moved aside, materialized worktree, restored %zu entries)\n",
               platform::utf8_of(target).c_str(), restored);
  return target;
}

// The subject and the trailers of a fresh stamp: where the caller stands when
// it saves. Taken before the worktree's lock, so that the lock is held for
// the staging and the commit only.
std::string commit_message(std::string_view subject, TrailerScope scope) {
  return commit_message(subject, scope, stamp());
}

std::string commit_message(std::string_view subject, TrailerScope scope, const Stamp& at) {
  std::string trailers = commit_trailers(at, scope);
  return trailers.empty() ? std::string(subject) : fmt::format("{}\n\n{}", subject, trailers);
}

// Runs under the worktree's files lock: a sync of another process puts the
// uncommitted files aside and rebases with that lock held, and would
// otherwise take a file away between its writing and its staging, or have
// the commit land on the detached HEAD of a rebase that is then aborted.
Result<void, TrackedError> stage_and_commit(const std::filesystem::path& worktree,
                                            const std::vector<std::string>& files, const std::string& message,
                                            std::chrono::milliseconds limit, const platform::FileLock& /*held*/) {
  const std::string dir = platform::utf8_of(worktree);
  for (const auto& file : files) {
    // "--": a name such as "-x.md" (valid ids may begin with "-") is a file.
    auto added = run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit);
    if (!added) return Err{TrackedError::from_git(added.error())};
  }
  std::vector<std::string> args{"-C", dir};
  for (auto& a : git_commit_config_args()) args.push_back(std::move(a));
  args.insert(args.end(), {"commit", "--allow-empty-message", "-m", message});
  auto committed = run_git_with_timeout(args, std::nullopt, limit);
  if (!committed) return Err{TrackedError::from_git(committed.error())};
  return {};
}

Result<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                              const std::vector<std::string>& files, std::string_view subject,
                                              TrailerScope scope, std::chrono::milliseconds limit,
                                              const platform::FileLock& held) {
  return stage_and_commit(worktree, files, commit_message(subject, scope), limit, held);
}

}  // namespace kiv
