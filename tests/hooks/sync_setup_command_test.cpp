// `psyche-sync-setup` through the binary, against a scripted gh whose
// GitHub is a folder of local bare repositories: no test reaches a network.

#include <gmock/gmock.h>

#include <functional>

#include "doctor/tracked_checks.hpp"
#include "platform/deadline_scale.hpp"
#include "registry/home.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "support/fake_gh.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

using testing::FakeGh;
using testing::git_ok;
using testing::KivHome;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// These are the exact gh command lines the fake records in its call log. The view asks for both
// addresses and the visibility of the repository.
const std::string VIEW = "repo view octo/qor-agent-storage --json url,sshUrl,isPrivate";
const std::string CREATE = "repo create octo/qor-agent-storage --private";

// The branches of a repository with their commits, one "name id" a line.
std::string branches_of(const fs::path& repo) {
  return git_ok(repo, {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"});
}

// Runs the psyche-sync-setup command through the binary, with the given environment.
RunResult set_up(const KivHome& home, const platform::EnvList& env) {
  return home.run({"psyche-sync-setup"}, {.env = env});
}

// The record as the user left it, beside another tool's key; any rewrite
// would change these bytes.
const std::string STORED_SETTINGS =
    R"({"other_tool": {"keep": true}, "sync": {"state": "failing", "remote_url": "git@example.invalid:me/old.git", )"
    R"("last_failure_reason": "user-disabled", "consecutive_failures": 0}})";

// Members are initialized in declaration order, so the home exists before activate() sets its
// environment and before the fake gh is built on it. The returned guards keep that environment in
// place for the whole test.
class SyncSetupTest : public ::testing::Test {
 protected:
  KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> active = home.activate();
  FakeGh gh{home};
  fs::path settings = home.home() / "settings.json";

  fs::path seed() const { return seed_path().value(); }
};

TEST_F(SyncSetupTest, MakesThePrivateRepositoryPushesTheSeedAndEnablesSyncLast) {
  // An agent worktree with one committed file and a project worktree give the seed branches to
  // push.
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("ada")).ok());
  write_file(agent_worktree_path(testing::id_name("ada")).value() / "live_context.md", "ada's context\n");
  ASSERT_TRUE(commit_agent_payload(testing::agent_id("ada"), {"live_context.md"}, "context").ok());
  ASSERT_TRUE(ensure_project_worktree("proj").ok());
  gh.github();

  RunResult r = set_up(home, gh.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string remote = FakeGh::url();
  EXPECT_EQ(r.out, "created private repository octo/qor-agent-storage\nsync enabled; remote=" + remote + "\n");
  EXPECT_EQ(r.err, "");
  // The six calls, in order, are: auth check, user lookup, a view that finds nothing, the create,
  // a second view that reads the addresses, and the protocol query.
  EXPECT_EQ(gh.calls(), "auth status\napi --include user\n" + VIEW + "\n" + CREATE + "\n" + VIEW +
                            "\nconfig get git_protocol\n");
  // The remote holds the seed's branches, each at the seed's commit.
  EXPECT_THAT(branches_of(gh.remote()), HasSubstr("a-ada "));
  // Equal branch lists mean every seed branch is on the remote at the same commit, not merely
  // present.
  EXPECT_EQ(branches_of(gh.remote()), branches_of(seed()));
  EXPECT_EQ(git_ok(seed(), {"config", "--get", "remote.origin.url"}), remote);
  const SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.remote_url, remote);
  EXPECT_TRUE(s.acked_ts);
  const doctor::DiagRows rows = doctor::check_sync_status();
  ASSERT_FALSE(rows.empty());
  // The doctor's first row passes, and no row reports a partial setup.
  EXPECT_EQ(rows[0], (doctor::DiagResult{"sync", "enabled; remote=" + remote, doctor::DiagStatus::Pass}));
  for (const auto& row : rows) EXPECT_NE(row.name, "sync:partial");

  // Run again: nothing is asked of gh and nothing is written.
  const std::string before = testing::read_file(settings);
  // The second run must leave settings.json byte for byte as it was.
  RunResult again = set_up(home, gh.env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "sync already enabled; remote=" + remote + " (nothing changed)\n");
  EXPECT_EQ(testing::read_file(settings), before);
  // Six newlines are the six calls of the first run, so the second run made no gh call at all.
  EXPECT_EQ(testing::count_of(gh.calls(), "\n"), 6u) << gh.calls();

  // From now on a save reaches the remote by itself.
  write_file(agent_worktree_path(testing::id_name("ada")).value() / "live_context.md", "ada's newer context\n");
  // No setup runs here: the commit alone moves the remote's a-ada to the seed's new commit.
  ASSERT_TRUE(commit_agent_payload(testing::agent_id("ada"), {"live_context.md"}, "newer").ok());
  EXPECT_EQ(git_ok(gh.remote(), {"rev-parse", "a-ada"}), git_ok(seed(), {"rev-parse", "a-ada"}));
}

TEST_F(SyncSetupTest, ReusesTheRepositoryAndLeavesABranchWrittenElsewhereToTheSync) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("ada")).ok());
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("bo")).ok());
  // Another machine made the repository and saved ada's context there first.
  testing::make_bare_repo(gh.remote());
  TempDir other;
  const fs::path clone = other.path() / "clone";
  git_ok(other.path(), {"clone", "-q", gh.remote().string(), clone.string()});
  git_ok(clone, {"fetch", "-q", seed().string(), "main"});
  git_ok(clone, {"checkout", "-q", "-b", "a-ada", "FETCH_HEAD"});
  write_file(clone / "live_context.md", "written elsewhere\n");
  git_ok(clone, {"add", "live_context.md"});
  git_ok(clone, {"-c", "user.name=Other", "-c", "user.email=other@kiv.invalid", "commit", "-q", "-m", "elsewhere"});
  git_ok(clone, {"push", "-q", "origin", "a-ada"});
  const std::string elsewhere = git_ok(clone, {"rev-parse", "HEAD"});
  // Sync was switched off by the user; the set-up is the way back.
  SyncSettings off;
  // A Failing record with the user-disabled reason, a failure time and two recovered aborts. A
  // successful setup must clear all three, as the checks at the end show.
  off.state = SyncState::Failing;
  off.last_failure_reason = "user-disabled";
  off.last_failure_ts = "2026-01-01T00:00:00Z";
  off.recovered_aborts = 2;
  ASSERT_TRUE(write_sync_settings(off).ok());
  gh.github();

  RunResult r = set_up(home, gh.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string remote = FakeGh::url();
  EXPECT_EQ(r.out, "reusing private repository octo/qor-agent-storage\n"
                   "a-ada: the remote holds other commits; the next sync of this branch brings them together\n"
                   "sync enabled; remote=" + remote + "\n");
  EXPECT_THAT(gh.calls(), Not(HasSubstr("repo create")));
  // The setup does not overwrite a-ada: the remote keeps the commit made elsewhere. a-bo, which
  // the remote lacked, is pushed at the seed's commit.
  EXPECT_EQ(git_ok(gh.remote(), {"rev-parse", "a-ada"}), elsewhere);
  EXPECT_EQ(git_ok(gh.remote(), {"rev-parse", "a-bo"}), git_ok(seed(), {"rev-parse", "a-bo"}));
  const SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.remote_url, remote);
  EXPECT_EQ(s.last_failure_reason, std::nullopt);
  EXPECT_EQ(s.last_failure_ts, std::nullopt);
  EXPECT_EQ(s.recovered_aborts, 0u);
}

TEST(SyncSetupFailureTest, EachFailureSaysItsTextAndLeavesTheRecordAsItWas) {
  struct Case {
    std::string name;
    std::function<void(FakeGh&)> prepare;
    // prefix is set where git's own message follows the fixed text. gh_on_path false swaps PATH
    // for a folder that holds git alone.
    std::string error;  // the whole of standard error, or its beginning with `prefix`
    bool prefix = false;
    bool gh_on_path = true;
  };
  const std::vector<Case> cases = {
      {"gh missing", [](FakeGh&) {}, "gh CLI not found on PATH", false, false},
      {"not authenticated",
       [](FakeGh& gh) {
         // The fake's auth status fails with gh's not-logged-in text and exit code 1.
         gh.answer({.args = "auth status",
                    .stderr_text = "You are not logged into any GitHub hosts. To log in, run: gh auth login\n",
                    .exit_code = 1});
       },
       "gh CLI is not authenticated"},
      {"token without the repo scope", [](FakeGh& gh) { gh.github("octo", "gist, read:org, repo:status"); },
       "gh token missing 'repo' scope \u2014 create the repo via browser"},
      {"create refused",
       [](FakeGh& gh) {
         // The leading spaces and trailing newline of gh's error are trimmed before it is quoted
         // after the fixed prefix.
         gh.answer({.args = CREATE, .stderr_text = "  HTTP 403: Resource not accessible by integration\n",
                    .exit_code = 1});
       },
       "gh repo create failed: HTTP 403: Resource not accessible by integration"},
      {"push refused",
       [](FakeGh& gh) {
         // The view reports a private repository at an address with nothing behind it, so the push
         // during seeding fails.
         const std::string nowhere = "https://github.com/octo/nowhere";
         gh.answer({.args = VIEW, .stdout_text = R"({"isPrivate":true,"sshUrl":")" + nowhere + R"(","url":")" +
                                                 nowhere + R"("})"});
       },
       "git push failed during seeding: git: nonzero exit: ", true},
      {"a public repository of that name",
       [](FakeGh& gh) {
         // An existing repository of that name that is public is refused, not reused, and the
         // refusal is worded as a create failure.
         gh.answer({.args = VIEW,
                    .stdout_text = R"({"isPrivate":false,"sshUrl":")" + FakeGh::ssh_url() + R"(","url":")" +
                                   FakeGh::url() + R"("})"});
       },
       "gh repo create failed: octo/qor-agent-storage exists and is not private"},
  };
  const std::string stored = STORED_SETTINGS;
  TempDir only_git;
  // This folder holds only a link to the real git, so a PATH set to it finds git but no gh.
  fs::create_symlink(platform::find_program("git").value(), only_git.path() / "git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home and fake gh, so no case sees state left by another.
    KivHome home;
    FakeGh gh(home);
    c.prepare(gh);
    gh.github();
    write_file(home.home() / "settings.json", stored);
    platform::EnvList env = gh.env();
    if (!c.gh_on_path) env = {{"PATH", only_git.path().string()}};
    RunResult r = set_up(home, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.prefix)
      EXPECT_THAT(r.err, StartsWith(c.error));
    else
      EXPECT_EQ(r.err, c.error + "\n");
    // In every failure, the record, including the other tool's key, keeps its exact bytes.
    EXPECT_EQ(testing::read_file(home.home() / "settings.json"), stored);
  }
}

// Waits out gh's 30 s deadline once, as the program has it: a view that
// never answers says nothing about the repository, so nothing is made.
TEST(SyncSetupFailureTest, AViewThatTimesOutEndsTheSetUpAndCreatesNothing) {
  KivHome home;
  const auto active = home.activate();
  FakeGh gh(home);
  // The view never answers, so only gh's deadline can end it.
  gh.answer({.args = VIEW, .hang = true});
  gh.github();
  write_file(home.home() / "settings.json", STORED_SETTINGS);
  platform::EnvList env = gh.env();
  // A deadline scale of 1 keeps gh's deadline at its full length, as the comment above the test
  // says.
  env.emplace_back(std::string(platform::DEADLINE_SCALE_ENV), "1");
  RunResult r = home.run({"psyche-sync-setup"}, {.env = env, .timeout = 3 * testing::HUNG_AFTER});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gh timed out: gh " + VIEW + "\n");
  // The calls stop at the view, with no create and no second view.
  EXPECT_EQ(gh.calls(), "auth status\napi --include user\n" + VIEW + "\n");
  EXPECT_FALSE(fs::exists(gh.remote()));
  EXPECT_EQ(testing::read_file(home.home() / "settings.json"), STORED_SETTINGS);
  // git config --get exits non-zero when the key is absent, so the seed never got an origin.
  EXPECT_NE(testing::git_in(seed_path().value(), {"config", "--get", "remote.origin.url"}).exit_code, 0);
}

// An address that git would reach by running a command is never written,
// not even where the user's git runs such a transport.
TEST(SyncSetupFailureTest, AnAddressThatRunsACommandIsNeverWritten) {
  KivHome home;
  const auto active = home.activate();
  const fs::path config = home.root() / "gitconfig";
  // Appends a protocol.ext allow=always section to the home's gitconfig. With it, this user's git
  // would run ext:: transports.
  write_file(config, testing::read_file(config) + "[protocol \"ext\"]\n\tallow = always\n");
  TempDir scratch;
  const fs::path marker = scratch.path() / "ran";
  const fs::path script = scratch.path() / "reach";
  // The script only creates the marker, so the marker's existence shows whether any command ran.
  write_file(script, "#!/bin/sh\ntouch " + marker.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(home.home() / "settings.json", STORED_SETTINGS);
  // Two ext:: addresses are tried: one runs sh -c directly, the other names the script.
  for (const std::string& url : {"ext::sh -c touch% " + marker.string(), "ext::" + script.string()}) {
    SCOPED_TRACE(url);
    FakeGh gh(home);
    gh.answer({.args = VIEW, .stdout_text = R"({"isPrivate":true,"sshUrl":")" + url + R"(","url":")" + url + R"("})"});
    gh.github();
    RunResult r = set_up(home, gh.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "gh gave an address that is not https://, ssh:// or user@host:path: " + url + "\n");
    // The protocol query still comes before the address is refused, and nothing follows it.
    EXPECT_EQ(gh.calls(), "auth status\napi --include user\n" + VIEW + "\nconfig get git_protocol\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(testing::read_file(home.home() / "settings.json"), STORED_SETTINGS);
    EXPECT_NE(testing::git_in(seed_path().value(), {"config", "--get", "remote.origin.url"}).exit_code, 0);
  }
  // This user's git would have run it.
  (void)testing::git_in(scratch.path(), {"ls-remote", "ext::" + script.string()});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SyncSetupTest, ASettingsWriteThatFailsLeavesWhatTheDoctorCallsAPartialSetUp) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("ada")).ok());
  // A directory with a child sits at the settings path, so writing settings.json there fails.
  fs::create_directories(settings / "in-the-way");
  gh.github();

  RunResult r = set_up(home, gh.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("settings.json write failed: "));
  EXPECT_TRUE(fs::is_directory(settings / "in-the-way"));
  // Everything before the write was done: the remote holds the seed.
  EXPECT_EQ(branches_of(gh.remote()), branches_of(seed()));
  const doctor::DiagRows rows = doctor::check_sync_status();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "sync");
  EXPECT_EQ(rows[0].status, doctor::DiagStatus::Warn);
  EXPECT_EQ(rows[1].name, "sync:partial");
  // The doctor sees an origin set while the record is still Unset, and it reports this as a
  // warning plus a partial row.
  EXPECT_THAT(rows[1].detail, StartsWith("partial setup — origin configured but sync state=Unset"));

  // Once the way is clear, running it again finishes the job.
  fs::remove_all(settings);
  RunResult again = set_up(home, gh.env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);
}

}  // namespace
}  // namespace kiv
