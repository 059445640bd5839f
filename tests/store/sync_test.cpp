#include "store/sync.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "base/time.hpp"
#include "commands/sync_pull.hpp"
#include "registry/home.hpp"
#include "store/session_log.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeGit;
using testing::git_ok;
using testing::ScopedEnv;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;


Result<void, GitError> failure(GitError::Kind kind, std::string stderr_text = "") {
  return Err{GitError{.kind = kind, .stderr_text = std::move(stderr_text)}};
}

KIV_TEST_PROBE("sync-pull-async") {
  std::optional<std::string> project;
  if (args.size() > 1) project = args[1];
  return kiv::run_sync_pull_async(args.at(0), project).value();
}

// ---- Pure parts ---------------------------------------------------------------

TEST(SyncScheduleTest, BackoffGrowsToADay) {
  const std::pair<std::uint32_t, long> rows[] = {{0, 60},    {1, 300},   {2, 900},   {3, 3600},
                                                 {4, 21600}, {5, 86400}, {6, 86400}, {999, 86400}};
  for (auto [step, secs] : rows) EXPECT_EQ(next_delay(step).count(), secs) << step;
}

TEST(SyncScheduleTest, RetryTimesAreUtcWholeSeconds) {
  EXPECT_EQ(schedule_next_retry("2026-05-24T00:00:00Z", 60s), "2026-05-24T00:01:00Z");
  EXPECT_EQ(schedule_next_retry("2026-05-24T02:00:00+02:00", 300s), "2026-05-24T00:05:00Z");
  EXPECT_EQ(schedule_next_retry("2026-05-24T23:59:30.75-01:30", 60s), "2026-05-25T01:30:30Z");
  EXPECT_EQ(schedule_next_retry("2024-02-28T23:00:00Z", 3600s), "2024-02-29T00:00:00Z");
  for (const char* bad : {"", "yesterday", "2026-05-24", "2026-13-01T00:00:00Z", "2026-05-24T00:00:00"})
    EXPECT_EQ(schedule_next_retry(bad, 60s), bad);
}

TEST(SyncScheduleTest, GateComparesAsText) {
  SyncSettings s;
  EXPECT_FALSE(is_backoff_active(s, "2026-05-24T12:00:00Z"));
  s.next_retry_after_ts = "2026-05-24T13:00:00Z";
  EXPECT_TRUE(is_backoff_active(s, "2026-05-24T12:00:00Z"));
  s.next_retry_after_ts = "2026-05-24T12:00:00Z";
  EXPECT_FALSE(is_backoff_active(s, "2026-05-24T12:00:00Z"));
  EXPECT_FALSE(is_backoff_active(s, "2026-05-24T13:00:00Z"));
}

TEST(SyncScheduleTest, MissingRemotePhrases) {
  for (const char* yes : {"remote: Repository not found.", "fatal: 404 Not Found", "error: HTTP 404 curl",
                          "remote: Repository deleted", "ERROR: Repository not found"})
    EXPECT_TRUE(is_remote_404(yes)) << yes;
  for (const char* no : {"", "network unreachable", "repository not found", "404", "HTTP 500"})
    EXPECT_FALSE(is_remote_404(no)) << no;
}

TEST(SyncErrorTest, DisplaysProse) {
  const SyncError errors[] = {
      {.kind = SyncError::Kind::GhMissing},
      {.kind = SyncError::Kind::GhAuthMissing},
      {.kind = SyncError::Kind::ScopeFallbackToBrowser},
      {.kind = SyncError::Kind::RepoCreateFailed, .text = "  boom \n"},
      {.kind = SyncError::Kind::GitFailed, .text = "boom"},
      {.kind = SyncError::Kind::Io, .io = std::make_error_code(std::errc::permission_denied)},
      {.kind = SyncError::Kind::GhTimedOut, .text = "gh repo view me/r"},
      {.kind = SyncError::Kind::RemoteRefused, .text = "ext::sh\x1b[2J"},
  };
  for (const auto& e : errors) {
    EXPECT_THAT(e.display(), ::testing::Not(HasSubstr("{"))) << e.debug();
    EXPECT_THAT(e.display(), ::testing::Not(HasSubstr(e.debug()))) << e.debug();
  }
  EXPECT_EQ(errors[0].display(), "gh CLI not found on PATH");
  EXPECT_EQ(errors[3].display(), "gh repo create failed: boom");
  EXPECT_EQ(errors[4].display(), "git push failed during seeding: boom");
  EXPECT_EQ(errors[4].debug(), "GitFailed(\"boom\")");
  EXPECT_EQ(errors[6].display(), "gh timed out: gh repo view me/r");
  // gh's answer reaches the terminal as text only.
  EXPECT_EQ(errors[7].display(), "gh gave an address that is not https://, ssh:// or user@host:path: ext::sh?[2J");
}

// ---- The sync record ----------------------------------------------------------

class SyncRecordTest : public testing::StoreTest {
 protected:
  void store(SyncSettings s) { ASSERT_TRUE(write_sync_settings(s).ok()); }
  static SyncSettings enabled() {
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = "unused";
    return s;
  }
};

TEST_F(SyncRecordTest, SuccessClearsTheFailureData) {
  SyncSettings s = enabled();
  s.consecutive_failures = 3;
  s.last_failure_reason = "nonzero: boom";
  s.last_failure_ts = "2026-05-24T00:00:00Z";
  s.next_retry_after_ts = "2099-01-01T00:00:00Z";
  s.recovered_aborts = 2;
  store(s);
  classify({}, "a-x");
  SyncSettings after = read_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 0u);
  EXPECT_FALSE(after.last_failure_reason || after.last_failure_ts || after.next_retry_after_ts);
  EXPECT_EQ(after.state, SyncState::Enabled);
  EXPECT_EQ(after.remote_url, "unused");
  EXPECT_EQ(after.recovered_aborts, 2u);

  // A success does not lift a stop that another process recorded.
  after.state = SyncState::Failing;
  store(after);
  classify({}, "a-x");
  EXPECT_EQ(read_sync_settings().state, SyncState::Failing);
}

TEST_F(SyncRecordTest, MissingRemoteStopsSync) {
  for (const char* text : {"fatal: 404 Not Found", "remote: Repository not found"}) {
    SyncSettings s = enabled();
    s.consecutive_failures = 2;
    s.next_retry_after_ts = "2026-01-01T00:00:00Z";
    store(s);
    classify(failure(GitError::Kind::Nonzero, text), "a-x");
    SyncSettings after = read_sync_settings();
    EXPECT_EQ(after.state, SyncState::Failing);
    EXPECT_EQ(after.last_failure_reason, "remote-404");
    EXPECT_TRUE(after.last_failure_ts);
    EXPECT_EQ(after.consecutive_failures, 2u);
    EXPECT_EQ(after.next_retry_after_ts, "2026-01-01T00:00:00Z");
  }
}

TEST_F(SyncRecordTest, TransientFailuresCountAndBackOff) {
  store(enabled());
  classify(failure(GitError::Kind::Nonzero, "  network unreachable\n"), "a-x");
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.last_failure_reason, "nonzero: network unreachable");
  ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
  EXPECT_EQ(*s.next_retry_after_ts, schedule_next_retry(*s.last_failure_ts, 60s));
  EXPECT_GT(*s.next_retry_after_ts, *s.last_failure_ts);

  classify(failure(GitError::Kind::SpawnFailed), "a-x");
  EXPECT_EQ(read_sync_settings().last_failure_reason, "spawn-failed");
  classify(failure(GitError::Kind::Timeout), "a-x");
  s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 3u);
  EXPECT_EQ(s.last_failure_reason, "timeout");
  EXPECT_EQ(*s.next_retry_after_ts, schedule_next_retry(*s.last_failure_ts, 900s));
  classify(Err{GitError{.kind = GitError::Kind::Io, .io = std::make_error_code(std::errc::broken_pipe)}}, "a-x");
  EXPECT_THAT(*read_sync_settings().last_failure_reason, StartsWith("io: "));

  s = read_sync_settings();
  s.consecutive_failures = 4294967295u;
  store(s);
  classify(failure(GitError::Kind::Timeout), "a-x");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 4294967295u);
}

TEST_F(SyncRecordTest, StaleRebaseStateIsAbortedAndCounted) {
  fs::create_directories(dir_.path() / "clean" / ".git");
  EXPECT_FALSE(abort_stale_rebase(dir_.path() / "clean"));
  EXPECT_EQ(read_sync_settings().recovered_aborts, 0u);
  fs::create_directories(dir_.path() / "merge" / ".git" / "rebase-merge");
  EXPECT_TRUE(abort_stale_rebase(dir_.path() / "merge"));
  EXPECT_EQ(read_sync_settings().recovered_aborts, 1u);
  fs::create_directories(dir_.path() / "apply" / ".git" / "rebase-apply");
  EXPECT_TRUE(abort_stale_rebase(dir_.path() / "apply"));
  EXPECT_EQ(read_sync_settings().recovered_aborts, 2u);

  fs::path admin = dir_.path() / "admin";
  fs::create_directories(admin / "rebase-merge");
  write_file(dir_.path() / "linked" / ".git", "gitdir: " + admin.string() + "\n");
  EXPECT_TRUE(worktree_rebase_in_progress(dir_.path() / "linked"));
  EXPECT_TRUE(abort_stale_rebase(dir_.path() / "linked"));
  EXPECT_FALSE(worktree_rebase_in_progress(dir_.path() / "merge"));

  for (int i = 0; i < 5; ++i) bump_recovered_aborts();
  EXPECT_EQ(read_sync_settings().recovered_aborts, 8u);
}

TEST_F(SyncRecordTest, ListingsAndProbes) {
  fs::path repo = dir_.path() / "repo";
  testing::make_work_repo(repo);
  git_ok(repo, {"branch", "second"});
  auto branches = list_local_branches(repo);
  ASSERT_TRUE(branches);
  EXPECT_THAT(*branches, ::testing::UnorderedElementsAre("main", "second"));
  EXPECT_FALSE(list_local_branches(dir_.path() / "missing"));

  fs::path root = tracked_root().value();
  for (const char* p : {"agents/a1", "agents/a2", "projects/p1"}) write_file(root / p / ".git", "gitdir: x\n");
  fs::create_directories(root / "agents" / "a3");
  write_file(root / "agents" / "file", "x");
  auto found = enumerate_worktrees();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2], root / "projects" / "p1");
  EXPECT_THAT(found, ::testing::IsSupersetOf({root / "agents" / "a1", root / "agents" / "a2"}));

  (void)gh_present();  // answers either way, never fails
}

TEST_F(SyncRecordTest, OriginIsAddedOnceAndOnlyWhenEnabled) {
  fs::path repo = dir_.path() / "repo";
  testing::make_work_repo(repo);
  SyncSettings s;
  s.remote_url = "/somewhere/remote.git";
  store(s);
  maybe_add_origin(repo);
  EXPECT_EQ(git_ok(repo, {"remote"}), "");
  s.state = SyncState::Enabled;
  store(s);
  maybe_add_origin(repo);
  maybe_add_origin(repo);
  EXPECT_EQ(git_ok(repo, {"remote"}), "origin");
  EXPECT_EQ(git_ok(repo, {"remote", "get-url", "origin"}), "/somewhere/remote.git");
}

TEST_F(SyncRecordTest, NothingRunsWhileTheGateIsShut) {
  fs::path repo = dir_.path() / "repo";
  testing::make_work_repo(repo);
  write_file(repo / "uncommitted.md", "keep\n");
  // Every git command would leave a line here.
  FakeGit fake(dir_.path() / "bin", "echo \"$@\" >> " + (dir_.path() / "calls").string() + "; exit 1");

  SyncSettings unset;
  unset.remote_url = "/somewhere";
  SyncSettings backing_off = enabled();
  backing_off.next_retry_after_ts = "2099-01-01T00:00:00Z";
  for (const SyncSettings& s : {unset, backing_off}) {
    store(s);
    const std::string before = testing::read_file(home_.home() / "settings.json");
    sync_after_commit("a-x", repo);
    async_pull(testing::id_name("x"), std::string("ledger"));
    if (s.state != SyncState::Enabled) maybe_add_origin(repo);
    EXPECT_EQ(testing::read_file(home_.home() / "settings.json"), before);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "calls"));
  EXPECT_EQ(testing::read_file(repo / "uncommitted.md"), "keep\n");
  EXPECT_FALSE(fs::exists(repo / ".git" / "rebase-merge"));
}

TEST_F(SyncRecordTest, PullForAnAgentWithoutWorktreeRecordsNothing) {
  store(enabled());
  const SyncSettings before = read_sync_settings();
  async_pull(testing::id_name("ghost"), std::nullopt);
  EXPECT_EQ(read_sync_settings(), before);
}

TEST_F(SyncRecordTest, PullCommandValidatesItsIdsAndAlwaysSucceeds) {
  store(enabled());
  FakeGit fake(dir_.path() / "bin", "echo \"$@\" >> " + (dir_.path() / "calls").string() + "; exit 1");
  EXPECT_EQ(kiv::run_sync_pull_async(std::string("../etc"), std::nullopt).value(), 0);
  EXPECT_EQ(kiv::run_sync_pull_async(std::string("alpha"), std::string("a/b")).value(), 0);
  EXPECT_EQ(kiv::run_sync_pull_async(std::nullopt, std::nullopt).value(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "calls"));

  auto run = platform::run_child({.program = testing::self_executable().string(),
                                  .args = testing::probe_args("sync-pull-async", {"alpha", "ledger"})});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "");
  EXPECT_THAT(testing::read_file(dir_.path() / "calls"), HasSubstr("fetch origin a-alpha"));
  EXPECT_THAT(testing::read_file(dir_.path() / "calls"), HasSubstr("fetch origin p-ledger"));
}

}  // namespace
}  // namespace kiv::sync
