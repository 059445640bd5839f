// The sync against a real remote: a local bare repository shared by two
// homes that play two machines.

#include <sys/stat.h>

#include <cstdio>
#include <gmock/gmock.h>
#include <map>

#include "base/text.hpp"
#include "commands/sync_pull.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "store/session_log.hpp"
#include "store/sync.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeGit;
using testing::git_in;
using testing::git_ok;
using testing::KivHome;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Saves c0.md … c<n-1>.md in alpha's worktree, one commit each, and prints
// every failure. Each file is written under the worktree's lock, as the
// store's own rewrites are, and committed after that lock is let go.
KIV_TEST_PROBE("commit-loop") {
  const int count = std::stoi(args.at(0));
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string file = "c" + std::to_string(i) + ".md";
    {
      auto held = lock_worktree_files(agent_branch(testing::id_name("alpha")));
      if (!held) return 2;
      write_file(agent_worktree_path(testing::id_name("alpha")).value() / file, "commit " + std::to_string(i) + "\n");
    }
    auto committed = commit_agent_payload_with_timeout(testing::agent_id("alpha"), {file},
                                                       "commit " + std::to_string(i), GIT_BOOKKEEPING_TIMEOUT);
    if (!committed) {
      ++failures;
      std::fprintf(stderr, "commit %d: %s\n", i, committed.error().display().c_str());
    }
  }
  return failures == 0 ? 0 : 1;
}

// Pulls alpha's branch again and again until the file named by the argument
// exists; says "pulling" once the first pull is done and "pulls <n>" at the
// end, and prints every failed pull.
KIV_TEST_PROBE("pull-loop") {
  const fs::path stop = args.at(0);
  int pulls = 0, failures = 0;
  while (!fs::exists(stop)) {
    auto pulled = pull_rebase("a-alpha", agent_worktree_path(testing::id_name("alpha")).value());
    if (!pulled) {
      ++failures;
      std::fprintf(stderr, "pull %d: %s\n", pulls, pulled.error().display().c_str());
    }
    if (++pulls == 1) std::printf("pulling\n");
    std::fflush(stdout);
  }
  std::printf("pulls %d\n", pulls);
  return failures == 0 ? 0 : 1;
}

class RemoteSyncTest : public ::testing::Test {
 protected:
  TempDir shared_;
  const fs::path remote_ = shared_.path() / "remote.git";
  ScopedCwd cwd_{shared_.path()};
  KivHome a_, b_;
  std::optional<std::vector<std::unique_ptr<ScopedEnv>>> active_;

  void SetUp() override {
    testing::make_bare_repo(remote_);
    for (KivHome* h : {&a_, &b_}) {
      use(*h);
      testing::enable_sync(remote_.string());
    }
  }
  void use(const KivHome& home) {
    active_.reset();
    active_ = home.activate();
  }
  fs::path wt() const { return agent_worktree_path(testing::id_name("alpha")).value(); }
  // Writes a file into alpha's worktree and saves it the way every context
  // save does: commit, then sync.
  void save(const std::string& file, const std::string& content, const std::string& subject) {
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
    write_file(wt() / file, content);
    auto committed = commit_agent_payload(testing::agent_id("alpha"), {file}, subject);
    ASSERT_TRUE(committed) << committed.error().display();
  }
  std::string remote_subjects(const std::string& branch = "a-alpha") {
    auto run = git_in(remote_, {"log", "--format=%s", branch});
    return run.exit_code == 0 ? std::string(trim(run.out)) : "(no branch)";
  }
  void add_hook(const std::string& body) {
    fs::path hook = remote_ / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\n" + body + "\n");
    ::chmod(hook.c_str(), 0755);
  }
  bool rebase_state_left() { return worktree_rebase_in_progress(wt()); }
  // A probe of this executable run in the home, as a process of its own.
  platform::ChildSpec probe(const KivHome& home, const std::string& name, std::vector<std::string> args) const {
    platform::ChildSpec spec = home.spec(testing::probe_args(name, std::move(args)));
    spec.program = testing::self_executable().string();
    return spec;
  }
  // a saves a.md, b saves b.md (pulling a's save), a saves a2.md: b's next
  // sync has a commit to rebase onto and nothing of its own to push.
  void b_one_behind() {
    use(a_);
    save("a.md", "1\n", "save a");
    use(b_);
    save("b.md", "1\n", "save b");
    use(a_);
    save("a2.md", "2\n", "save a2");
    use(b_);
  }
};

TEST_F(RemoteSyncTest, PushAndPullWithRebaseBetweenTwoHomes) {
  use(a_);
  save("a.md", "from a\n", "save a");
  EXPECT_EQ(remote_subjects(), "save a\ninit: tracked seed");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
  EXPECT_FALSE(read_sync_settings().last_failure_reason);

  use(b_);
  save("b.md", "from b\n", "save b");
  EXPECT_EQ(remote_subjects(), "save b\nsave a\ninit: tracked seed");
  EXPECT_EQ(testing::read_file(wt() / "a.md"), "from a\n");

  use(a_);
  save("c.md", "from a again\n", "save c");
  EXPECT_EQ(testing::read_file(wt() / "b.md"), "from b\n");
  EXPECT_EQ(remote_subjects(), "save c\nsave b\nsave a\ninit: tracked seed");

  use(b_);
  EXPECT_EQ(kiv::run_sync_pull_async(std::string("alpha"), std::nullopt).value(), 0);
  EXPECT_EQ(testing::read_file(wt() / "c.md"), "from a again\n");
  EXPECT_EQ(git_ok(wt(), {"log", "--format=%s", "-1"}), "save c");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
}

TEST_F(RemoteSyncTest, UncommittedWorkIsInPlaceAfterTheSync) {
  use(a_);
  save("a.md", "1\n", "save a");
  use(b_);
  save("b.md", "1\n", "save b");
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u0", "boot"));
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 1));  // sessions.log is tracked from here
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", "boot"));
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", "pulse"));
  write_file(wt() / "b.md", "edited, not saved\n");
  write_file(wt() / "notes.tmp", "untracked\n");
  const std::string rows = testing::read_file(wt() / "sessions.log");

  use(a_);
  save("a2.md", "2\n", "save a2");
  use(b_);
  save("other.md", "x\n", "save other");

  EXPECT_EQ(testing::read_file(wt() / "a2.md"), "2\n");
  EXPECT_EQ(testing::read_file(wt() / "sessions.log"), rows);
  EXPECT_EQ(testing::read_file(wt() / "b.md"), "edited, not saved\n");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(git_ok(wt(), {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git_ok(wt(), {"status", "--porcelain"}), "M b.md\n M sessions.log\n?? notes.tmp");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  EXPECT_THAT(remote_subjects(), StartsWith("save other\n"));
}

TEST_F(RemoteSyncTest, OnAClashTheLocalUncommittedContentWins) {
  use(a_);
  save("shared.md", "one\n", "save shared");
  use(b_);
  save("b.md", "1\n", "save b");
  write_file(wt() / "shared.md", "local edit\n");
  write_file(wt() / "new.md", "mine\n");

  use(a_);
  save("shared.md", "remote edit\n", "edit shared");
  save("new.md", "theirs\n", "add new");
  use(b_);
  save("x.md", "x\n", "save x");

  EXPECT_EQ(testing::read_file(wt() / "shared.md"), "local edit\n");
  EXPECT_EQ(testing::read_file(wt() / "new.md"), "mine\n");
  EXPECT_EQ(git_ok(wt(), {"show", "HEAD:shared.md"}), "remote edit");
  EXPECT_EQ(git_ok(wt(), {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  EXPECT_FALSE(rebase_state_left());
  EXPECT_THAT(remote_subjects(), StartsWith("save x\nadd new\nedit shared\n"));
}

TEST_F(RemoteSyncTest, FailedRebaseIsAbortedAtOnceAndNothingIsPushed) {
  use(a_);
  save("f.md", "1\n", "save f");
  use(b_);
  save("b.md", "1\n", "save b");
  use(a_);
  fs::remove(wt() / "f.md");
  ASSERT_TRUE(commit_agent_payload(testing::agent_id("alpha"), {"f.md"}, "delete f"));
  const std::string remote_head = git_ok(remote_, {"rev-parse", "a-alpha"});

  use(b_);
  write_file(wt() / "notes.tmp", "untracked\n");
  save("f.md", "2\n", "edit f");  // replaying it meets the deletion

  EXPECT_FALSE(rebase_state_left());
  EXPECT_EQ(git_ok(wt(), {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
  EXPECT_EQ(git_ok(wt(), {"log", "-1", "--format=%s"}), "edit f");
  EXPECT_EQ(git_ok(remote_, {"rev-parse", "a-alpha"}), remote_head);
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_THAT(*s.last_failure_reason, StartsWith("nonzero: "));
  EXPECT_THAT(*s.last_failure_reason, HasSubstr("could not apply"));
  EXPECT_THAT(*s.last_failure_reason, Not(HasSubstr("rejected")));

  // The next commit still lands on the branch, not on a detached HEAD.
  s.next_retry_after_ts.reset();
  ASSERT_TRUE(write_sync_settings(s).ok());
  save("later.md", "3\n", "later");
  EXPECT_EQ(git_ok(wt(), {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
}

TEST_F(RemoteSyncTest, RebaseAndStashNeedNoGitIdentityOfTheMachine) {
  for (KivHome* h : {&a_, &b_}) write_file(h->root() / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
  use(a_);
  save("a.md", "1\n", "save a");
  use(b_);
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(wt() / "notes.tmp", "untracked\n");
  save("b.md", "1\n", "save b");
  EXPECT_EQ(remote_subjects(), "save b\nsave a\ninit: tracked seed");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
}

TEST_F(RemoteSyncTest, MissingRemoteStopsSyncForGood) {
  add_hook("echo 'Repository not found' >&2; exit 1");
  use(a_);
  save("a.md", "1\n", "save a");
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_failure_reason, "remote-404");
  EXPECT_EQ(s.consecutive_failures, 0u);

  fs::remove(remote_ / "hooks" / "pre-receive");
  save("b.md", "1\n", "save b");
  EXPECT_EQ(read_sync_settings(), s);
  EXPECT_EQ(remote_subjects(), "(no branch)");
}

TEST_F(RemoteSyncTest, RefusedPushBacksOffUntilItsGate) {
  add_hook("echo 'denied by policy' >&2; exit 1");
  use(a_);
  save("a.md", "1\n", "save a");
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 1u);
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_THAT(*s.last_failure_reason, StartsWith("nonzero: "));
  EXPECT_THAT(*s.last_failure_reason, HasSubstr("denied by policy"));
  EXPECT_EQ(s.next_retry_after_ts, schedule_next_retry(*s.last_failure_ts, std::chrono::seconds(60)));

  // Backing off: the next commit syncs nothing.
  fs::remove(remote_ / "hooks" / "pre-receive");
  save("b.md", "1\n", "save b");
  EXPECT_EQ(read_sync_settings(), s);
  EXPECT_EQ(remote_subjects(), "(no branch)");

  // Due: the next commit syncs and the record is clean again.
  s.next_retry_after_ts = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(write_sync_settings(s).ok());
  save("c.md", "1\n", "save c");
  EXPECT_EQ(remote_subjects(), "save c\nsave b\nsave a\ninit: tracked seed");
  s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.next_retry_after_ts || s.last_failure_reason || s.last_failure_ts);
}

TEST_F(RemoteSyncTest, MissingGitIsATransientFailure) {
  use(a_);
  save("a.md", "1\n", "save a");
  TempDir empty;
  {
    ScopedEnv no_git("PATH", empty.path().string());
    sync_after_commit("a-alpha", wt());
  }
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "spawn-failed");
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.state, SyncState::Enabled);
}

TEST_F(RemoteSyncTest, StoppedRebaseOfAnEarlierRunIsAbortedFirst) {
  use(a_);
  save("f.md", "base\n", "save f");
  // A rebase stopped on a conflict, as a killed sync would leave it.
  git_ok(wt(), {"checkout", "-q", "-b", "other"});
  write_file(wt() / "f.md", "other\n");
  git_ok(wt(), {"commit", "-q", "-am", "other"});
  git_ok(wt(), {"checkout", "-q", "a-alpha"});
  write_file(wt() / "f.md", "mine\n");
  git_ok(wt(), {"commit", "-q", "-am", "mine"});
  ASSERT_NE(git_in(wt(), {"rebase", "other"}).exit_code, 0);
  ASSERT_TRUE(rebase_state_left());

  EXPECT_TRUE(pull_rebase("a-alpha", wt()));
  EXPECT_FALSE(rebase_state_left());
  EXPECT_EQ(read_sync_settings().recovered_aborts, 1u);
  EXPECT_EQ(git_ok(wt(), {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
}

// Waits out the 30 s limit of the rebase step once, as the program has it.
TEST_F(RemoteSyncTest, HangingRebaseIsStoppedRecordedAndNotPushed) {
  use(a_);
  save("a.md", "1\n", "save a");
  use(b_);
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(wt() / "notes.tmp", "untracked\n");
  // b's save is committed while its sync backs off, and synced below on its
  // own: only the sync runs with the program's deadlines.
  const SyncSettings open = read_sync_settings();
  SyncSettings backing_off = open;
  backing_off.next_retry_after_ts = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(write_sync_settings(backing_off).ok());
  write_file(wt() / "b.md", "1\n");
  ASSERT_TRUE(commit_agent_payload(testing::agent_id("alpha"), {"b.md"}, "save b"));
  ASSERT_TRUE(write_sync_settings(open).ok());
  const std::string real_git = platform::find_program("git").value().string();
  FakeGit fake(shared_.path() / "bin",
               "case \" $* \" in *\" rebase -X theirs \"*) sleep 120;; esac\nexec " + real_git + " \"$@\"");
  {
    testing::RealDeadlines real;
    sync_after_commit("a-alpha", wt());
  }

  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "timeout");
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(remote_subjects(), "save a\ninit: tracked seed");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
}

// Another process's sync (the detached pull of a hook) stashes, rebases
// and restores the same worktree while this one commits: every commit lands
// on the branch, none on a rebase's detached HEAD, and nothing stays stashed.
TEST_F(RemoteSyncTest, CommitsDuringAnotherProcesssSyncsAreNeverLost) {
  use(a_);
  save("a0.md", "0\n", "save a0");
  use(b_);
  save("b.md", "1\n", "save b");
  const fs::path stop = shared_.path() / "stop-pulling";
  constexpr int COMMITS = 15;

  testing::BackgroundProcess puller(probe(b_, "pull-loop", {stop.string()}));
  ASSERT_EQ(puller.read_line(30s), "pulling") << puller.err();
  testing::BackgroundProcess committer(probe(b_, "commit-loop", {std::to_string(COMMITS)}));
  // Meanwhile the other machine pushes, so that b's pulls have commits to
  // rebase onto.
  use(a_);
  for (int j = 1; j <= 4; ++j) save("a" + std::to_string(j) + ".md", "a\n", "save a" + std::to_string(j));
  std::optional<int> committed = committer.wait(120s);
  write_file(stop, "");
  std::optional<int> pulled = puller.wait(120s);
  EXPECT_EQ(committed, 0) << committer.err();
  EXPECT_EQ(pulled, 0) << puller.err();
  EXPECT_THAT(puller.read_line(1s).value_or(""), StartsWith("pulls "));

  use(b_);
  const std::string subjects = git_ok(wt(), {"log", "--format=%s", "a-alpha"});
  for (int i = 0; i < COMMITS; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_THAT("\n" + subjects + "\n", HasSubstr("\ncommit " + n + "\n")) << subjects;
    EXPECT_EQ(git_ok(wt(), {"show", "a-alpha:c" + n + ".md"}), "commit " + n);
  }
  EXPECT_EQ(git_ok(wt(), {"symbolic-ref", "--short", "HEAD"}), "a-alpha");
  EXPECT_FALSE(rebase_state_left());
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  EXPECT_EQ(git_ok(wt(), {"status", "--porcelain"}), "");
}

// Another git holds the worktree's index: nothing can be put aside, so the
// worktree counts as busy, as when its lock is not had. No rebase, no push,
// and the sync record is untouched: there was no failure to back off from.
TEST_F(RemoteSyncTest, LockedIndexMakesTheSyncStandAsideRecordingNothing) {
  b_one_behind();
  write_file(wt() / "b.md", "edited, not saved\n");
  write_file(wt() / "notes.tmp", "untracked\n");
  const fs::path index_lock = fs::path(git_ok(wt(), {"rev-parse", "--absolute-git-dir"})) / "index.lock";
  write_file(index_lock, "held by another git\n");
  const std::string head = git_ok(wt(), {"rev-parse", "HEAD"});
  const std::string remote_before = remote_subjects();
  const SyncSettings before = read_sync_settings();

  sync_after_commit("a-alpha", wt());
  EXPECT_FALSE(pull_rebase("a-alpha", wt()));

  EXPECT_EQ(read_sync_settings(), before);
  EXPECT_EQ(git_ok(wt(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(remote_subjects(), remote_before);
  EXPECT_EQ(testing::read_file(wt() / "b.md"), "edited, not saved\n");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_FALSE(rebase_state_left());

  // Let go, the next sync brings the worktree in step.
  fs::remove(index_lock);
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  sync_after_commit("a-alpha", wt());
  EXPECT_EQ(git_ok(wt(), {"log", "-1", "--format=%s"}), "save a2");
  EXPECT_EQ(testing::read_file(wt() / "b.md"), "edited, not saved\n");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
}

// The push put the work aside, but which entry it made cannot be read back:
// the work is brought back at once rather than left in the stash list, and
// the worktree counts as busy.
TEST_F(RemoteSyncTest, UnreadableStashListPutsTheWorkStraightBack) {
  b_one_behind();
  write_file(wt() / "b.md", "edited, not saved\n");
  write_file(wt() / "notes.tmp", "untracked\n");
  const std::string head = git_ok(wt(), {"rev-parse", "HEAD"});
  const std::string remote_before = remote_subjects();
  const SyncSettings before = read_sync_settings();
  {
    const std::string real_git = platform::find_program("git").value().string();
    FakeGit fake(shared_.path() / "bin",
                 "case \" $* \" in *\" stash list \"*) exit 128;; esac\nexec " + real_git + " \"$@\"");
    sync_after_commit("a-alpha", wt());
  }
  EXPECT_EQ(read_sync_settings(), before);
  EXPECT_EQ(git_ok(wt(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(remote_subjects(), remote_before);
  EXPECT_EQ(testing::read_file(wt() / "b.md"), "edited, not saved\n");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(git_ok(wt(), {"status", "--porcelain"}), "M b.md\n?? notes.tmp");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
}

// A user who signs every commit with a key this program cannot use: the
// store's commits, the sync's stash and rebase, and the seal still work, and
// none of them is signed.
TEST_F(RemoteSyncTest, SigningConfiguredByTheUserIsNeverAttempted) {
  for (KivHome* h : {&a_, &b_})
    write_file(h->root() / "gitconfig",
               "[user]\n\tname = Kiv Test\n\temail = test@kiv.invalid\n"
               "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /bin/false\n");
  use(a_);
  save("a.md", "1\n", "save a");
  // The configuration is in force: a commit of git's own fails to sign.
  ASSERT_NE(git_in(wt(), {"commit", "--allow-empty", "-m", "signed?"}).exit_code, 0);
  use(b_);
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alpha")));
  write_file(wt() / "notes.tmp", "untracked\n");
  save("b.md", "1\n", "save b");  // its commit is replayed onto a's
  ASSERT_TRUE(append_session_entry(testing::agent_id("alpha"), "u1", "boot"));
  ASSERT_TRUE(seal_and_rotate(testing::agent_id("alpha"), 1));

  EXPECT_EQ(remote_subjects(), "sessions: alpha seal gen 1\nsave b\nsave a\ninit: tracked seed");
  EXPECT_EQ(git_ok(wt(), {"log", "--format=%G?", "a-alpha"}), "N\nN\nN\nN");
  EXPECT_EQ(testing::read_file(wt() / "notes.tmp"), "untracked\n");
  EXPECT_EQ(git_ok(wt(), {"stash", "list"}), "");
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
}

// Every file and folder under the folder with its content, for telling that
// a command changed nothing.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    out[name] = entry.is_regular_file() ? testing::read_file(entry.path()) : "(folder)";
  }
  return out;
}

// The hidden command as a hook starts it, through the real binary: an id
// that is no id does nothing at all; a good one pulls. Both exit 0, silently.
TEST_F(RemoteSyncTest, PullCommandOfTheBinaryPullsOnlyForValidIds) {
  b_one_behind();
  const auto before = tree_of(b_.root());
  const std::vector<std::vector<std::string>> refused = {
      {"--agent", "../etc"}, {"--agent", ""}, {"--agent", "a/b"}, {"--agent", ".."},
      {"--agent", "alpha", "--project", "../etc"}, {"--agent", "alpha", "--project", ""},
  };
  for (const auto& args : refused) {
    std::vector<std::string> command{"sync-pull-async"};
    command.insert(command.end(), args.begin(), args.end());
    auto run = b_.run(command);
    const std::string shown = ::testing::PrintToString(args);
    EXPECT_EQ(run.exit_code, 0) << shown << run.err;
    EXPECT_EQ(run.out + run.err, "") << shown;
  }
  EXPECT_EQ(tree_of(b_.root()), before);
  EXPECT_FALSE(fs::exists(tracked_root().value() / "etc"));

  auto run = b_.run({"sync-pull-async", "--agent", "alpha"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(git_ok(wt(), {"log", "-1", "--format=%s"}), "save a2");
  EXPECT_EQ(testing::read_file(wt() / "a2.md"), "2\n");
}

}  // namespace
}  // namespace kiv::sync
