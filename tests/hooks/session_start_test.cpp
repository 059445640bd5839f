// A session start beside a live Self with stored context starts no child:
// its own session gets the Self's blocks and stored context, another session
// the picker, both without git, and the texts are those that git's answers
// give.

#include <gmock/gmock.h>

#include "registry/records.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::git_ok;
using testing::hook_json;
using testing::read_file;
using testing::RunResult;
using testing::write_file;

constexpr const char* SELF_SESSION = "11111111-2222-3333-4444-555555555555";
constexpr const char* OTHER_SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class LiveSelfStartTest : public testing::HookTest {
 protected:
  void SetUp() override {
    // The project: a repository in step with its origin.
    testing::make_work_repo(cwd, "start the ledger");
    testing::make_bare_repo(home.root() / "origin.git");
    git_ok(cwd, {"remote", "add", "origin", (home.root() / "origin.git").string()});
    git_ok(cwd, {"push", "-q", "-u", "origin", "main"});
    head_ = git_ok(cwd, {"rev-parse", "HEAD"});

    // The Self's stored context, committed in its worktree.
    auto worktree = ensure_agent_worktree(testing::agent_id("alice"));
    ASSERT_TRUE(worktree);
    write_file(*worktree / "memformat.xml", "<fmt/>\n");
    write_file(*worktree / "live_context.md",
               yaml_frontmatter(Stamp{"elsewhere", "project", "main", head_, "start the ledger"}) +
                   "<!-- qor:source=direct qor:routed_at=2026-01-01T00:00:00Z -->\n## Status\nreconciling\n");
    git_ok(*worktree, {"add", "memformat.xml", "live_context.md"});
    git_ok(*worktree, {"commit", "-q", "-m", "commune: alice"});

    // Its listener runs.
    listener_ = std::make_unique<testing::BackgroundProcess>(
        home.spec({"poll", "alice", "listen", "--live"}, {.cwd = cwd}));
    ASSERT_TRUE(testing::wait_until([&] {
      auto record = InfoJson::parse(read_file(perch("alice") / "info.json"));
      return record && record->pid.number() == static_cast<std::uint32_t>(listener_->pid());
    }));
  }

  // The live record as the listener keeps it: the Claude Code process of
  // the Self's session and its folder.
  void record_self_of(std::uint32_t claude) {
    auto record = InfoJson::parse(read_file(perch("alice") / "info.json")).value();
    record.parent_pid = claude;
    record.cwd = cwd.string();
    write_file(perch("alice") / "info.json", record.to_json());
  }

  RunResult start(const char* session, const char* source, platform::EnvList env, bool own) {
    return hook("plugin-session-start", hook_json(session, "SessionStart", std::string("\"source\":\"") + source + "\""),
                std::move(env), [&](std::uint32_t claude) {
                  record_self_of(own ? claude : static_cast<std::uint32_t>(platform::current_pid()));
                });
  }

  std::string head_;
  std::unique_ptr<testing::BackgroundProcess> listener_;
};

TEST_F(LiveSelfStartTest, NeitherTheSelfsOwnSessionNorAnotherStartsAChild) {
  // The first start learns from git what only git's objects hold (the head's
  // subject) and keeps it.
  const RunResult first = start(SELF_SESSION, "resume", {}, true);
  EXPECT_EQ(first.err, "");
  EXPECT_THAT(first.out, StartsWith("<kiv-active-perch id=\"alice\" live=\"true\">\n"));
  EXPECT_THAT(first.out, HasSubstr("<current machine=\"" + hostname() + "\" project=\"project\" branch=\"main\" head_sha=\"" +
                                   head_ + "\" head_subject=\"start the ledger\" commits_since=\"0\" "
                                   "commits_unpulled=\"0\"/>\n"));
  EXPECT_THAT(first.out, HasSubstr("## Status\nreconciling</psyche-context>\n"));
  EXPECT_THAT(first.out, ::testing::Not(HasSubstr("kiv_orphan_warning")));

  // With the files out of play (git's own configuration variable) every
  // answer comes from git: the same text.
  const RunResult by_git = start(SELF_SESSION, "resume", {{"GIT_CONFIG_COUNT", "0"}}, true);
  EXPECT_EQ(by_git.out, first.out);
  EXPECT_EQ(by_git.err, "");

  testing::LoggingStandIns git({"git"});
  const RunResult again = start(SELF_SESSION, "resume", {{"PATH", git.path_env()}}, true);
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.err, "");

  const RunResult other = start(OTHER_SESSION, "startup", {{"PATH", git.path_env()}}, false);
  EXPECT_THAT(context_of(other, "SessionStart"), StartsWith("<qor-live-auto-pick>\n{\"kind\":\"all-live\""));
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(git.log(), "");
}

TEST_F(LiveSelfStartTest, ABranchNameGitRefusesNeverReachesTheContext) {
  const fs::path git_dir = cwd / ".git";
  const std::string refused[] = {"a\x1b]0;T\x07" "b", "a\nb"};
  for (const std::string& name : refused) {
    write_file(git_dir / "refs" / "heads" / name, head_ + "\n");
    write_file(git_dir / "HEAD", "ref: refs/heads/" + name + "\n");
    const RunResult r = start(SELF_SESSION, "resume", {}, true);
    // git reads no branch and no head there: neither does the context.
    const auto at = r.out.find("<current ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string current = r.out.substr(at, r.out.find("/>\n", at) - at);
    EXPECT_EQ(current, "<current machine=\"" + hostname() +
                           "\" project=\"project\" commits_since=\"0\" commits_unpulled=\"0\"")
        << r.out;
    for (char control : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
    // The same text as git's own answers give.
    const RunResult by_git = start(SELF_SESSION, "resume", {{"GIT_CONFIG_COUNT", "0"}}, true);
    EXPECT_EQ(by_git.out, r.out);
    fs::remove(git_dir / "refs" / "heads" / name);
  }
}

// A commit's subject, and one forged into the facts cache, reach the
// session's context with their control characters escaped.
TEST_F(LiveSelfStartTest, AHostileCommitSubjectReachesTheContextEscaped) {
  git_ok(cwd, {"commit", "-q", "--allow-empty", "-m", "esc \x1b]0;TITLE\x07 \x1b[2J end"});
  const auto subject_in = [](const std::string& out) {
    const auto at = out.find(" head_subject=\"", out.find("<current "));
    return at == std::string::npos ? std::string() : out.substr(at, out.find('"', at + 15) + 1 - at);
  };
  for (int run = 0; run < 2; ++run) {  // from git, then from the facts cache
    const RunResult r = start(SELF_SESSION, "resume", {}, true);
    EXPECT_EQ(subject_in(r.out), " head_subject=\"esc &#27;]0;TITLE&#7; &#27;[2J end\"") << r.out;
    for (char control : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
  }
  testing::forge_kept_fact(home.home(), "esc \\u001b", "forged \\u001b[31mred\\u0007");
  const RunResult forged = start(SELF_SESSION, "resume", {}, true);
  EXPECT_EQ(subject_in(forged.out), " head_subject=\"forged &#27;[31mred&#7;\"") << forged.out;
  for (char control : {'\x1b', '\x07'}) EXPECT_EQ(forged.out.find(control), std::string::npos) << forged.out;
}

TEST_F(LiveSelfStartTest, ABrokenWorktreeIsMendedThroughGit) {
  (void)start(SELF_SESSION, "resume", {}, true);
  const fs::path worktree = home.home() / "psyches" / "tracked" / "agents" / "alice";
  fs::remove_all(worktree);
  testing::RecordingGit git(home.root() / "recording");
  const RunResult r = start(SELF_SESSION, "resume", {}, true);
  EXPECT_THAT(r.out, StartsWith("<kiv-active-perch id=\"alice\" live=\"true\">\n"));
  EXPECT_THAT(git.calls(), HasSubstr("worktree add"));
  EXPECT_TRUE(fs::is_regular_file(worktree / ".git"));
  // The branch came back with what was committed on it.
  EXPECT_THAT(read_file(worktree / "live_context.md"), HasSubstr("reconciling"));
}

}  // namespace
}  // namespace kiv
