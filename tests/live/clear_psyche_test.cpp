#include "live/clear_psyche.hpp"

#include <gmock/gmock.h>

#include "context/wrapper_state.hpp"
#include "live/psyche_status.hpp"
#include "live/signoff.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/session_log.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_record.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string CLEARED_ALICE = "\x1b[36m\u2714 CLEARED:alice\x1b[0m\n";
const std::string NOTHING_STORED_ALICE = "\x1b[36m\u2714 CLEARED:alice (nothing was stored)\x1b[0m\n";
const std::string UUID = "0b7f3c1e-5d2a-4e8b-9c41-2f6a8d0e7b13";

// A home with the Self alice working in the repository "proj".
class ClearPsycheTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    testing::write_self_record("alice", repo_);
  }
  fs::path agent() { return agent_worktree_path(testing::id_name("alice")).value(); }
  fs::path project_file() { return project_worktree_path("proj").value() / "alice.md"; }
  fs::path drop() { return repo_ / ".claude" / "alice-commune.md"; }
  fs::path wrapper_state() {
    return wrapper_state_path_at(testing::agent_id("alice"), testing::perch_id("alice-psyche")).value();
  }
  fs::path status_record() { return psyche_status_path(testing::agent_id("alice")).value(); }

  // alice as a signoff leaves her: both slices stored and committed, her
  // memory format, her Dazeza's session rows and her tracked record not
  // committed yet (as the store keeps them), her generation's status record,
  // her wrapper's state, and a commune she dropped that her Dazeza never
  // took.
  void store_signed_off() {
    testing::ScopedCwd in_repo(repo_);
    ::testing::internal::CaptureStderr();
    route_two_slice_signoff(testing::agent_id("alice"),
                            "<live-context>## Status\nLEDGER RECONCILED\n</live-context>"
                            "<project-context>proj notes\n</project-context>");
    (void)::testing::internal::GetCapturedStderr();
    write_file(agent() / "memformat.xml", "<format/>\n");
    ASSERT_TRUE(commit_agent_payload(testing::agent_id("alice"), {"memformat.xml"}, "memformat"));
    ASSERT_TRUE(append_session_entry(testing::agent_id("alice"), UUID, "signoff"));
    (void)bump_tracked_agent_info(testing::agent_id("alice"), "boot", {}, "");
    write_psyche_status(testing::agent_id("alice"),
                        PsycheStatus{3, "alice-psyche-3-08-00", "2026-05-20T08:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state_at(testing::agent_id("alice"), testing::perch_id("alice-psyche"),
                                       {UUID, 3, 1700000000, false}));
    write_file(drop(), "remember the ledger");
    ASSERT_TRUE(fs::exists(project_file()));
    ASSERT_FALSE(git_ok(agent(), {"status", "--porcelain"}).empty());
  }
  void expect_still_stored() {
    EXPECT_THAT(read_file(agent() / "live_context.md"), HasSubstr("LEDGER RECONCILED"));
    for (const fs::path& file : {agent() / "memformat.xml", status_record(), wrapper_state(), drop()})
      EXPECT_TRUE(fs::exists(file)) << file;
  }
  testing::RunResult run(std::vector<std::string> args, const fs::path& cwd,
                         std::optional<std::string> session = std::nullopt) {
    testing::RunOptions options{.env = {{"COMPUTERNAME", "WS-0417"}}, .cwd = cwd};
    if (session) options.env.emplace_back("KIV_SESSION_ID", *session);
    return home_.run(std::move(args), options);
  }
  // The command in this process, in the repository (-1 for a stop).
  int clear(const std::string& id) {
    testing::ScopedCwd in_repo(repo_);
    ::testing::internal::CaptureStderr();
    ExitStatus status = run_live_clear_psyche({id});
    err_ = ::testing::internal::GetCapturedStderr();
    return status ? *status : -1;
  }

  fs::path repo_ = dir_.path() / "proj";
  std::string err_;
};

TEST_F(ClearPsycheTest, TheStoredContextGoesInOneCommitAndStaysInHistory) {
  store_signed_off();
  const std::string project_head = git_ok(project_worktree_path("proj").value(), {"rev-parse", "HEAD"});
  const std::string project_text = read_file(project_file());

  auto r = run({"live", "clear-psyche", "alice"}, repo_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, CLEARED_ALICE);

  // One commit takes the context away; the one before it holds everything
  // as it was, the drop the Dazeza never took and the session rows included.
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(agent(), {"log", "-2", "--format=%s"}),
            "clear-psyche: alice live_context \u2014 cleared\n"
            "clear-psyche: alice save \u2014 what was not committed yet");
  EXPECT_EQ(git_ok(agent(), {"show", "--format=", "--name-status", "HEAD"}),
            "D\tlive_context.md\nD\tmemformat.xml\nM\tsessions.log");
  const std::string old_context = git_ok(agent(), {"show", "HEAD^:live_context.md"});
  EXPECT_THAT(old_context, HasSubstr("LEDGER RECONCILED"));
  EXPECT_THAT(old_context, HasSubstr("## Pending Commune (written "));
  EXPECT_THAT(old_context, HasSubstr("remember the ledger"));
  EXPECT_EQ(git_ok(agent(), {"show", "HEAD^:memformat.xml"}), "<format/>");
  EXPECT_THAT(git_ok(agent(), {"show", "HEAD^:sessions.log"}), HasSubstr(UUID));
  EXPECT_EQ(read_file(agent() / "sessions.log"), "");

  // Nothing hands the old context out again.
  for (const fs::path& gone :
       {agent() / "live_context.md", agent() / "memformat.xml", status_record(), wrapper_state(), drop()})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  auto elsewhere = run({"live", "psyche-download", "alice"}, dir_.path());
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_THAT(elsewhere.err, EndsWith("NO-CONTEXT:alice (no stored context)\n"));
  // The project slice is the project's: it stays, and is all a download in
  // the project still finds.
  EXPECT_EQ(git_ok(project_worktree_path("proj").value(), {"rev-parse", "HEAD"}), project_head);
  EXPECT_EQ(read_file(project_file()), project_text);
  auto in_project = run({"live", "psyche-download", "alice"}, repo_);
  ASSERT_EQ(in_project.exit_code, 0) << in_project.err;
  EXPECT_THAT(in_project.out, HasSubstr("<project-context-resolved name=\"proj\"/>\n"));
  EXPECT_THAT(in_project.out, HasSubstr("proj notes"));
  for (const char* old : {"LEDGER", "<memformat>", "remember the ledger", "<psyche-stamp"})
    EXPECT_THAT(in_project.out, Not(HasSubstr(old))) << old;

  // A second clear finds nothing and commits nothing.
  const std::string head = git_ok(agent(), {"rev-parse", "HEAD"});
  auto again = run({"live", "clear-psyche", "alice"}, repo_);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, NOTHING_STORED_ALICE);
  EXPECT_EQ(git_ok(agent(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");

  // Brought back from history as the README says.
  git_ok(agent(), {"checkout", "HEAD^", "--", "live_context.md", "memformat.xml"});
  git_ok(agent(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "Bring back the context"});
  auto restored = run({"live", "psyche-download", "alice"}, dir_.path());
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("<memformat>\n<format/>\n</memformat>"));
  EXPECT_THAT(restored.out, HasSubstr("LEDGER RECONCILED"));
}

TEST_F(ClearPsycheTest, ACleanWorktreeIsClearedInExactlyOneCommit) {
  {
    testing::ScopedCwd in_repo(repo_);
    ::testing::internal::CaptureStderr();
    route_two_slice_signoff(testing::agent_id("alice"), "<live-context>only this</live-context>");
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
  const std::string before = git_ok(agent(), {"rev-parse", "HEAD"});
  EXPECT_EQ(clear("alice"), 0);
  EXPECT_EQ(err_, CLEARED_ALICE);
  EXPECT_EQ(git_ok(agent(), {"rev-parse", "HEAD^"}), before);
  EXPECT_EQ(git_ok(agent(), {"show", "--format=%s", "--name-status", "HEAD"}),
            "clear-psyche: alice live_context \u2014 cleared\n\nD\tlive_context.md");
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
}

TEST_F(ClearPsycheTest, RefusedWhileTheSelfsWrapperRunsNamingLiveStop) {
  store_signed_off();
  const fs::path pid_file = wrapper_pid_path(testing::id_name("alice")).value();
  const std::string head = git_ok(agent(), {"rev-parse", "HEAD"});
  {
    testing::WrapperStandIn wrapper("alice");
    write_file(pid_file, std::to_string(wrapper.pid()));
    EXPECT_EQ(clear("alice"), 1);
    EXPECT_EQ(err_, "kiv live clear-psyche: the Dazeza wrapper of alice is running (pid " +
                        std::to_string(wrapper.pid()) + "); stop it first with `live stop alice`\n");
    EXPECT_FALSE(wrapper.wait(100ms));
    EXPECT_EQ(git_ok(agent(), {"rev-parse", "HEAD"}), head);
    expect_still_stored();
  }
  // A pid file whose pid went to another process names no running wrapper.
  testing::WrapperStandIn other("bob");
  write_file(pid_file, std::to_string(other.pid()));
  EXPECT_EQ(clear("alice"), 0);
  EXPECT_EQ(err_, CLEARED_ALICE);
  EXPECT_FALSE(other.wait(100ms));
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));
}

TEST_F(ClearPsycheTest, RefusedWhileTheSelfsDazezaIsPresentThoughItsPidFileIsGone) {
  store_signed_off();
  const fs::path pid_file = wrapper_pid_path(testing::id_name("alice")).value();
  const fs::path dazeza = nested_perch_dir(testing::id_name("alice"), testing::id_name("alice-psyche")).value();
  const std::string head = git_ok(agent(), {"rev-parse", "HEAD"});
  // As `live start` leaves it (the Dazeza's perch registered, the wrapper's
  // pid file written), and then the pid file lost.
  testing::WrapperStandIn wrapper("alice");
  testing::write_perch(dazeza, {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
  write_file(pid_file, std::to_string(wrapper.pid()));
  fs::remove(pid_file);
  EXPECT_EQ(clear("alice"), 1);
  EXPECT_EQ(err_, "kiv live clear-psyche: the Dazeza wrapper of alice is running (its perch alice-psyche is present); "
                  "stop it first with `live stop alice`\n");
  EXPECT_FALSE(wrapper.wait(100ms));
  EXPECT_EQ(git_ok(agent(), {"rev-parse", "HEAD"}), head);
  expect_still_stored();

  // The stop it names takes the Dazeza's presence away; then it clears.
  auto stopped = run({"live", "stop", "alice"}, repo_);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(clear("alice"), 0);
  EXPECT_EQ(err_, CLEARED_ALICE);
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));
}

// A git slow to commit, as on a loaded machine, costs clear-psyche no more
// than time: its commits have a commit's deadline, not a query's.
TEST_F(ClearPsycheTest, ClearsWithAGitSlowerToCommitThanAQueryMayTake) {
  store_signed_off();
  const std::string before = git_ok(agent(), {"rev-parse", "HEAD"});
  // With the deadlines stretched ten times, as in the rest of the suite, a
  // query has 5 s and a commit 20 s: each commit waits 6 s before git even
  // starts, past any query's deadline, and then has 14 s, far more than a
  // busy machine takes.
  const std::string real_git = platform::find_program("git").value().string();
  testing::FakeGit slow(dir_.path() / "slow-git",
                        "case \" $* \" in *\" commit \"*) sleep 6;; esac\nexec '" + real_git + "' \"$@\"");
  auto r = home_.run({"live", "clear-psyche", "alice"},
                     {.env = {{std::string(platform::DEADLINE_SCALE_ENV), "10"}}, .cwd = repo_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, EndsWith(CLEARED_ALICE));
  EXPECT_EQ(git_ok(agent(), {"log", "-3", "--format=%s"}),
            "clear-psyche: alice live_context \u2014 cleared\n"
            "clear-psyche: alice save \u2014 what was not committed yet\n" +
                git_ok(agent(), {"log", "-1", "--format=%s", before}));
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));
  EXPECT_EQ(git_ok(agent(), {"status", "--porcelain"}), "");
}

TEST_F(ClearPsycheTest, WithoutAnIdTheSessionsSelfIsCleared) {
  store_signed_off();
  testing::ListenerStandIn listener("alice", testing::Checker::Binary);
  testing::write_perch(perch_dir(testing::id_name("alice")).value(),
                       {.pid = listener.pid(), .state = PerchState::Live, .session_id = "s1"});
  const std::string head = git_ok(agent(), {"rev-parse", "HEAD"});
  struct Row {
    std::optional<std::string> session;
    std::string err;
  };
  const std::string give = "kiv live clear-psyche: give the Self's id (";
  const Row refusals[] = {
      {std::nullopt, give + "KIV_SESSION_ID is not set)\n"},
      {"s3", give + "no live perch belongs to session s3)\n"},
  };
  for (const Row& row : refusals) {
    auto r = run({"live", "clear-psyche"}, repo_, row.session);
    EXPECT_EQ(r.exit_code, 1) << row.session.value_or("(unset)");
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_EQ(git_ok(agent(), {"rev-parse", "HEAD"}), head);
  expect_still_stored();

  auto r = run({"live", "clear-psyche"}, repo_, "s1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, CLEARED_ALICE);
  EXPECT_FALSE(fs::exists(agent() / "live_context.md"));
}

TEST(ClearPsycheCommandTest, AnIdThatIsNoSelfsIsRefusedBeforeAnythingIsMade) {
  const std::string rows[] = {"../x",       "alice-psyche", "alice-w1", "alice-spine",
                              "a\x1b[31mb", std::string(65, 'a'), ""};
  for (const std::string& id : rows) {
    testing::KivHome home;
    auto r = home.run({"live", "clear-psyche", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    std::string shown = id;
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    EXPECT_EQ(r.err, "INVALID_ID:" + shown + "\n");
    EXPECT_FALSE(fs::exists(home.home())) << id;
    EXPECT_FALSE(fs::exists(home.root() / "x"));
  }
}

}  // namespace
}  // namespace kiv
