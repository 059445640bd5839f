/*
 * Tests the stamp taken from a folder: machine, project folder name, and, inside a git repository,
 * branch, head commit id and head subject. They also test its renderings as event attributes, YAML
 * front matter and commit trailers. Repository tests build a work repository in the fixture's
 * temporary folder and drive git through support helpers. The warning given outside a repository
 * is checked in a child process running a probe of this executable, so its standard error can be
 * compared whole. The text tests need no fixture.
 */
#include "store/stamp.hpp"

#include <gmock/gmock.h>

#include "base/text.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using ::testing::HasSubstr;

// Run as a process of its own: it stamps the same folder twice, then prints the project and
// whether both stamps compared equal.
KIV_TEST_PROBE("stamp-outside-repo-twice") {
  auto a = stamp_at(args.at(0));
  auto b = stamp_at(args.at(0));
  std::printf("%s|%d\n", a.project.c_str(), a == b);
  return 0;
}

class StampTest : public testing::StoreTest {};

TEST_F(StampTest, InsideARepositoryEveryFieldIsPresent) {
  fs::path repo = dir_.path() / "ledger-tools";
  testing::make_work_repo(repo, "init: tracked seed");
  fs::create_directories(repo / "sub" / "deeper");
  // Stamping from two folders down still gives the repository's top folder name as project, not
  // "deeper".
  Stamp s = stamp_at(repo / "sub" / "deeper");
  EXPECT_FALSE(s.machine.empty());
  EXPECT_EQ(s.project, "ledger-tools");
  EXPECT_EQ(s.branch, "main");
  ASSERT_TRUE(s.head_sha);
  // A full object id is 40 hex characters, not an abbreviation.
  EXPECT_EQ(s.head_sha->size(), 40u);
  EXPECT_TRUE(is_hex_object_id(*s.head_sha));
  EXPECT_EQ(s.head_subject, "init: tracked seed");
  EXPECT_EQ(stamp_at(repo), s);

  testing::ScopedCwd cwd(repo / "sub");
  // stamp() reads the current folder, so from "sub" it must equal the stamp taken from "deeper"
  // and from the top folder.
  EXPECT_EQ(stamp(), s);
}

TEST_F(StampTest, DetachedHeadGivesHeadAsBranchButNoBranchName) {
  fs::path repo = dir_.path() / "r";
  testing::make_work_repo(repo);
  EXPECT_EQ(head_branch_or_empty(repo), "main");
  testing::git_ok(repo, {"checkout", "-q", "--detach"});
  // Detached, the stamp keeps git's literal "HEAD", while head_branch_or_empty gives empty.
  EXPECT_EQ(stamp_at(repo).branch, "HEAD");
  EXPECT_EQ(head_branch_or_empty(repo), "");
  // A folder that is no repository, a missing folder and a PATH without git all give empty too.
  EXPECT_EQ(head_branch_or_empty(dir_.path()), "");
  EXPECT_EQ(head_branch_or_empty(dir_.path() / "missing"), "");
  // PATH then names only the temporary folder, which holds no git program.
  ScopedEnv no_git("PATH", dir_.path().string());
  EXPECT_EQ(head_branch_or_empty(repo), "");
}

TEST_F(StampTest, OutsideARepositoryOnlyMachineAndFolderNameAndOneWarning) {
  fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  Stamp s = stamp_at(scratch);
  EXPECT_EQ(s.project, "scratch");
  EXPECT_FALSE(s.machine.empty());
  // Outside a repository every optional field is unset.
  EXPECT_FALSE(s.branch || s.head_sha || s.head_subject);

  auto run = platform::run_child({.program = testing::self_executable().string(),
                                  .args = testing::probe_args("stamp-outside-repo-twice", {scratch.string()})});
  ASSERT_TRUE(run);
  // The "1" is a == b printed with %d, so the two stamps matched.
  EXPECT_EQ(run->out, "scratch|1\n");
  const std::string warning = "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";
  // The probe stamped twice, yet the warning is on standard error exactly once.
  EXPECT_EQ(run->err, warning);
}

TEST_F(StampTest, HostnamePrefersComputernameUnchanged) {
  {
    ScopedEnv name("COMPUTERNAME", "  WS-1 ");
    // COMMAND NAME's value comes back with its blanks, untrimmed.
    EXPECT_EQ(hostname(), "  WS-1 ");
  }
  // Without it, the system's own name: what the `hostname` program prints,
  // with no program of the PATH asked.
  ScopedEnv empty_name("COMPUTERNAME", "");
  // The reference name is read before PATH is emptied, so hostname() must find the name without
  // any program on the PATH.
  auto program = platform::run_child({.program = "hostname"});
  if (!program || program->exit_code != 0) GTEST_SKIP() << "no hostname program to compare with";
  ScopedEnv no_programs("PATH", dir_.path().string());
  EXPECT_EQ(hostname(), trim(program->out));
}

TEST_F(StampTest, CountsSinceAStoredHeadAndUnpulled) {
  fs::path repo = dir_.path() / "r";
  testing::make_work_repo(repo);
  std::string first = testing::git_ok(repo, {"rev-parse", "HEAD"});
  testing::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
  testing::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "three"});
  // Two commits follow first, so the count is 2, and a 7-character prefix of it counts the same.
  EXPECT_EQ(commits_since_in(repo, first), 2u);
  EXPECT_EQ(commits_since_in(repo, first.substr(0, 7)), 2u);
  // A stored value that is not an object id never reaches git.
  for (const std::string& bad : std::vector<std::string>{"--all", "HEAD~2", "abc", first + "0" + first, "zzzzzzz", ""})
    EXPECT_EQ(commits_since_in(repo, bad), std::nullopt) << bad;
  // In a folder that is no repository even a well-formed id gives nullopt.
  EXPECT_EQ(commits_since_in(dir_.path(), std::string(40, '0')), std::nullopt);
  EXPECT_EQ(commits_unpulled_in(repo), std::nullopt);  // no upstream

  fs::path clone = dir_.path() / "clone";
  testing::git_ok(dir_.path(), {"clone", "-q", repo.string(), clone.string()});
  testing::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "four"});
  // The clone still sees the remote as it was, so "four" counts as unpulled only once fetch
  // updates its upstream ref.
  EXPECT_EQ(commits_unpulled_in(clone), 0u);
  testing::git_ok(clone, {"fetch", "-q"});
  EXPECT_EQ(commits_unpulled_in(clone), 1u);
}

TEST(StampTextTest, CapSubject72CountsCharacters) {
  const std::string ellipsis = "\u2026";
  // 73 characters are cut to 72 plus an ellipsis, while exactly 72 stay as they are.
  EXPECT_EQ(cap_subject_72(std::string(73, 'a')), std::string(72, 'a') + ellipsis);
  EXPECT_EQ(cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\U0001F600";
  std::string capped = cap_subject_72("subject " + emoji);
  EXPECT_TRUE(capped.ends_with("\u2026"));
  // The cap counts characters, not bytes: "subject " takes 8 of the 72, leaving 64 emoji of 4
  // UTF-8 bytes each.
  EXPECT_EQ(capped, "subject " + emoji.substr(0, 64 * 4) + ellipsis);
  EXPECT_EQ(cap_subject_72("first line\nsecond line"), "first line");
  // Only the first line is kept, with blanks and the carriage return trimmed.
  EXPECT_EQ(cap_subject_72("  padded \r\nmore"), "padded");
  EXPECT_EQ(cap_subject_72(""), "");
}

TEST(StampTextTest, YamlQuoteOnlyWhereAReaderWouldStumble) {
  EXPECT_EQ(yaml_quote("init: tracked seed"), "\"init: tracked seed\"");
  EXPECT_EQ(yaml_quote("#hash"), "\"#hash\"");
  // Inside quotes, backslashes and double quotes are escaped with a backslash.
  EXPECT_EQ(yaml_quote("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(yaml_quote("back\\slash \"q\""), "\"back\\\\slash \\\"q\\\"\"");
  EXPECT_EQ(yaml_quote(" lead"), "\" lead\"");
  EXPECT_EQ(yaml_quote("trail "), "\"trail \"");
  // Blanks or tabs between words, or a trailing tab, need no quotes.
  EXPECT_EQ(yaml_quote("inner blanks only"), "inner blanks only");
  EXPECT_EQ(yaml_quote("tab\tend\t"), "tab\tend\t");
  EXPECT_EQ(yaml_quote(""), "");
}

TEST(StampTextTest, RenderingsOfTheWorkedExample) {
  // Fields in order: machine, project, branch, head_sha, head_subject.
  Stamp s{"WS-0417", "ledger-tools", "main", "abc1234", "init: tracked seed"};
  EXPECT_EQ(event_attrs(s),
            " machine=\"WS-0417\" project=\"ledger-tools\" branch=\"main\" head_sha=\"abc1234\" "
            "head_subject=\"init: tracked seed\"");
  EXPECT_EQ(yaml_frontmatter(s),
            "---\nmachine: WS-0417\nproject: ledger-tools\nbranch: main\nhead_sha: abc1234\n"
            "head_subject: \"init: tracked seed\"\n---\n");
  EXPECT_EQ(commit_trailers(s, TrailerScope::Agent),
            "Machine: WS-0417\nProject: ledger-tools\nBranch: main\nHead-SHA: abc1234\n"
            "Head-Subject: init: tracked seed");
  // Project scope drops only the Project trailer.
  EXPECT_EQ(commit_trailers(s, TrailerScope::Project),
            "Machine: WS-0417\nBranch: main\nHead-SHA: abc1234\nHead-Subject: init: tracked seed");

  Stamp bare{"WS-0417", "scratch", std::nullopt, std::nullopt, std::nullopt};
  // Unset optionals are left out of every rendering.
  EXPECT_EQ(event_attrs(bare), " machine=\"WS-0417\" project=\"scratch\"");
  EXPECT_EQ(yaml_frontmatter(bare), "---\nmachine: WS-0417\nproject: scratch\n---\n");
  EXPECT_EQ(commit_trailers(bare, TrailerScope::Agent), "Machine: WS-0417\nProject: scratch");
  EXPECT_EQ(commit_trailers(bare, TrailerScope::Project), "Machine: WS-0417");
}

TEST(StampTextTest, TrailersTakeFirstLinesAndAttributesEscapeAmpersandFirst) {
  Stamp s{"m", "p", "main\r", "abc", "one\ntwo\nthree"};
  // Trailers keep the first line and drop "\r", so "main\r" becomes "main".
  EXPECT_EQ(commit_trailers(s, TrailerScope::Project), "Machine: m\nBranch: main\nHead-SHA: abc\nHead-Subject: one");
  s.branch = "  spaced";
  // Leading blanks of the branch are kept.
  EXPECT_THAT(commit_trailers(s, TrailerScope::Project), HasSubstr("Branch:   spaced\n"));

  Stamp t{"m", "p", std::nullopt, std::nullopt, "a <b> \"c\" & &lt;"};
  // & is escaped first, so an existing "&lt;" turns into "&amp;lt;" rather than staying a
  // reference.
  EXPECT_EQ(event_attrs(t),
            " machine=\"m\" project=\"p\" head_subject=\"a &lt;b&gt; &quot;c&quot; &amp; &amp;lt;\"");

  // Another program's control characters leave as references, in both.
  Stamp hostile{"m\x07", "p", std::nullopt, std::nullopt, "esc \x1b]0;T\x07 \x1b[2J & more"};
  // Control characters become decimal references, BEL as &#7; and ESC as &#27;.
  EXPECT_EQ(event_attrs(hostile),
            " machine=\"m&#7;\" project=\"p\" head_subject=\"esc &#27;]0;T&#7; &#27;[2J &amp; more\"");
  // Trailers encode control characters the same way but leave & as it is.
  EXPECT_EQ(commit_trailers(hostile, TrailerScope::Project),
            "Machine: m&#7;\nHead-Subject: esc &#27;]0;T&#7; &#27;[2J & more");
}

}  // namespace
}  // namespace kiv
