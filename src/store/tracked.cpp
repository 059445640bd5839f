#include "store/tracked.hpp"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>

#include "registry/home.hpp"
#include "store/stamp.hpp"
#include "base/subject_text.hpp"
#include "store/sync.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/tracked_locks.hpp"
#include "store/tracked_migrate.hpp"
#include "base/id_validate.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ROOT_SUBJECT = "init: tracked seed";
constexpr std::string_view ROOT_DATE = "1970-01-01T00:00:00Z";
constexpr std::int64_t STALE_LOCK_SECS = 60;

std::atomic<bool> git_unavailable_warned{false};

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "main" resolves in the seed: a loose reference or a packed one holding an
// object id. Read from the files, since this runs on every ensure.
bool main_resolves(const fs::path& seed) {
  if (auto loose = platform::read_file(seed / "refs" / "heads" / "main"))
    if (is_hex_object_id(trim(*loose))) return true;
  auto packed = platform::read_file(seed / "packed-refs");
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

// The steps are idempotent: a bootstrap that stopped half way is completed
// by running them all again.
Result<void, TrackedError> bootstrap(const fs::path& seed_folder) {
  std::error_code ec;
  fs::create_directories(seed_folder, ec);
  if (ec) return Err{TrackedError::io_error(ec)};
  const std::string seed = seed_folder.string();
  if (auto r = bootstrap_step({"init", "--bare", seed}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "gc.worktreePruneExpire", "never"}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "core.autocrlf", "false"}); !r) return r;
  if (auto r = bootstrap_step({"-C", seed, "config", "core.eol", "lf"}); !r) return r;
  auto tree = run_git_with_timeout({"-C", seed, "hash-object", "-t", "tree", "--stdin"}, std::string(),
                                   GIT_CREATE_TIMEOUT);
  if (!tree) return Err{TrackedError::from_git(tree.error())};
  auto root = commit_root(seed, *tree);
  if (!root) return Err{root.error()};
  if (auto r = bootstrap_step({"-C", seed, "update-ref", "refs/heads/main", *root}); !r) return r;
  return bootstrap_step({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"});
}

void prune(const std::string& seed) {
  (void)run_git_with_timeout({"-C", seed, "worktree", "prune"}, std::nullopt, GIT_QUERY_TIMEOUT);
}

// The worktree's administrative folder: the one its ".git" file names (git
// numbers it when an agent and a project share a name), else the folder
// named after the worktree.
fs::path admin_folder(const fs::path& target, const fs::path& seed, std::string_view name) {
  if (auto text = platform::read_file(target / ".git")) {
    std::string_view line = trim(*text);
    if (line.starts_with("gitdir:") && line.find('\n') == std::string_view::npos) {
      fs::path dir(std::string(trim(line.substr(7))));
      return dir.is_relative() ? target / dir : dir;
    }
  }
  return seed / "worktrees" / name;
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
  const std::string shown = to_forward_slash(lock.string());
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
  auto t = platform::utc_time(unix_now_checked());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

Result<fs::path, TrackedError> create_worktree(const std::string& seed, WorktreeKind kind, std::string_view name,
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
  std::error_code ec;
  if (contains(ascii_lower(text), "already exists") && path_exists(target) && !path_exists(target / ".git")) {
    auto salvaged = salvage_pre_populated(seed, relative, branch, target, GIT_CREATE_TIMEOUT);
    if (salvaged) return salvaged;
  }
  return Err{TrackedError::worktree_failed(text)};
}

}  // namespace

// ---- Errors ------------------------------------------------------------------

TrackedError TrackedError::io_error(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
TrackedError TrackedError::git_failed(std::string text) { return {.kind = Kind::GitFailed, .text = std::move(text)}; }
TrackedError TrackedError::invalid_id(std::string_view id) { return {.kind = Kind::InvalidId, .text = std::string(id)}; }
TrackedError TrackedError::worktree_failed(std::string text) {
  return {.kind = Kind::WorktreeFailed, .text = std::move(text)};
}
TrackedError TrackedError::invalid_trigger(std::string_view trigger) {
  return {.kind = Kind::InvalidTrigger, .text = std::string(trigger)};
}

TrackedError TrackedError::from_git(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      if (!git_unavailable_warned.exchange(true))
        std::fputs("WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n",
                   stderr);
      return {.kind = Kind::GitUnavailable};
    case GitError::Kind::Timeout:
      return git_failed("git timed out");
    case GitError::Kind::Nonzero:
      return git_failed(error.stderr_text);
    case GitError::Kind::Io:
      return io_error(error.io);
  }
  return io_error(std::make_error_code(std::errc::io_error));
}

std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return fmt::format("git failed: {}", text);
    case Kind::Io:
      return fmt::format("io error: {}", io.message());
    case Kind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text);
    case Kind::WorktreeFailed:
      return fmt::format("worktree add failed: {}", text);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text);
  }
  return "io error";
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      return fmt::format("GitFailed({:?})", text);
    case Kind::Io:
      return fmt::format("Io({})", io.message());
    case Kind::InvalidId:
      return fmt::format("InvalidId({:?})", text);
    case Kind::WorktreeFailed:
      return fmt::format("WorktreeFailed({:?})", text);
    case Kind::InvalidTrigger:
      return fmt::format("InvalidTrigger({:?})", text);
  }
  return "Io";
}

// ---- Seed and worktrees --------------------------------------------------------

Result<fs::path, TrackedError> ensure_seed() {
  const fs::path seed = seed_path();
  bool fresh = false;
  {
    // Hooks of several sessions may all meet a missing seed at once; git's
    // init fails while another one is filling the same folder. (Not obtained
    // in time: go on unguarded.)
    auto lock = lock_seed_records();
    if (path_exists(seed / "HEAD") && main_resolves(seed)) {
      prune(seed.string());
    } else {
      if (auto made = bootstrap(seed); !made) return Err{made.error()};
      fresh = true;
    }
  }
  // The migration ensures worktrees itself, so it runs without the lock.
  (void)migrate_legacy(!fresh);
  return seed;
}

Result<fs::path, TrackedError> ensure_worktree(WorktreeKind kind, std::string_view name) {
  if (!validate_id_chars(name)) return Err{TrackedError::invalid_id(name)};
  auto seed = ensure_seed();
  if (!seed) return Err{seed.error()};
  const std::string s = seed->string();
  const fs::path target = kind == WorktreeKind::Agent ? agent_worktree_path(name) : project_worktree_path(name);
  {
    // Two processes making the same worktree would race on its branch and
    // folder; the second waits and then finds the worktree made.
    auto lock = lock_seed_records();
    prune(s);
    if (!path_exists(target / ".git")) return create_worktree(s, kind, name, target);
  }
  remove_stale_index_lock(admin_folder(target, *seed, name));
  return target;
}

Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
  auto made = ensure_worktree(WorktreeKind::Agent, agent_id);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

Result<fs::path, TrackedError> ensure_project_worktree(std::string_view project_name) {
  auto made = ensure_worktree(WorktreeKind::Project, project_name);
  if (made) sync::maybe_add_origin(*made);
  return made;
}

Result<fs::path, TrackedError> salvage_pre_populated(const std::string& seed, const std::string& relative_target,
                                                     const std::string& branch, const fs::path& target,
                                                     std::chrono::milliseconds limit) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  if (parent.empty() || name.empty())
    return Err{TrackedError::worktree_failed("no parent folder or name to salvage")};
  const fs::path aside = parent / fmt::format("{}.salvage-{}", name, utc_compact_now());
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
      std::fprintf(stderr, "tracked: salvage failed to restore %s -> %s: %s (continuing)\n", from.c_str(), to.c_str(),
                   move_ec.message().c_str());
    else
      ++restored;
  }
  fs::remove(aside, ec);  // only when empty: entries that failed to move stay there
  std::fprintf(stderr, "tracked: salvaged pre-populated %s (moved aside, materialized worktree, restored %zu entries)\n",
               target.c_str(), restored);
  return target;
}

}  // namespace kiv
