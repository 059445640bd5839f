/*
 * Tests how a psyche's stored context becomes the download payload. It covers the text helpers
 * (cutting the pulse log, reading, unquoting and stripping YAML front matter), the fixed drift
 * directive text, and payload assembly from the agent worktree. It also covers the pending drop
 * files read from the repository's .claude folder, and the `live psyche-download` and `live
 * suppress-drift` commands. The payload compares the stamp in live_context.md's front matter with
 * the repository as it is now. It emits a <psyche-stamp> block and a <current> block, and puts
 * DRIFT_DIRECTIVE right after <current> when the same project has moved on and no suppression
 * marker exists. Drop files are appended to both live_context.md and the payload once per change.
 * Text from the repository comes out with its control characters escaped.
 */
#include "live/context_payload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The cut starts at a "## Pulse Log" heading that begins a line and runs to the end of the text,
// taking any later sections with it.
TEST(PulseLogTest, IsCutWithEverythingAfterIt) {
  struct Row {
    std::string in, out;
  };
  // Worked cases: the blank line before the heading goes too, so "running\n\n## Pulse Log" keeps
  // "running\n". A log at the very start leaves a single line feed. The heading in mid-line is not
  // cut, and empty input stays empty.
  const Row rows[] = {
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Pending Commune (written x)\nhi\n\n## Pulse Log (gen 5)\np\n## Pending Signoff\ns\n",
       "## Pending Commune (written x)\nhi\n"},
      {"## Pulse Log (gen2)\nall\n", "\n"},
      {"text ## Pulse Log (gen2)\n", "text ## Pulse Log (gen2)\n"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_pulse_log(row.in), row.out) << row.in;
}

// A block is read only when it opens with a fence on the first line, closes with a fence, and has
// both machine and project. Keys match exactly and are case sensitive, unknown keys and blank
// lines are skipped, and a repeated key keeps its last value. Any line that is not "key: value"
// rejects the whole block.
TEST(FrontMatterTest, ReadsTheStampOfAClosedShortBlock) {
  const Stamp mp{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const Stamp all{"m", "p", "b", "abc", "s"};
  struct Row {
    const char* name;
    std::string text;
    std::optional<Stamp> stamp;
  };
  const Row rows[] = {
      {"two_keys", "---\nmachine: m\nproject: p\n---\nbody\n", mp},
      {"all_keys", "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n", all},
      {"quoted_colon", "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n",
       Stamp{"m", "p", std::nullopt, std::nullopt, "feat: refactor"}},
      {"blank_lines_and_other_keys", "---\n\nmachine: m\nother_key: x\nproject: p\nproject: q\n---\n",
       Stamp{"m", "q", std::nullopt, std::nullopt, std::nullopt}},
      {"prose_line", "---\nmachine: m\nproject: p\njust prose\n---\n", std::nullopt},
      {"upper_key", "---\nMachine: m\nproject: p\n---\n", std::nullopt},
      {"no_fence", "machine: m\nproject: p\n---\n", std::nullopt},
      {"unclosed", "---\nmachine: m\nproject: p\n", std::nullopt},
      {"no_project", "---\nmachine: m\n---\n", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_yaml_frontmatter_text(row.text), row.stamp) << row.name;
  // Eleven lines are no front matter; ten are.
  std::string eleven = "---\nmachine: m\nproject: p\n";
  // Two stamp lines plus nine "k: v" lines make eleven lines between the fences. Dropping the last
  // 5-byte "k: v\n" leaves ten, and those read as mp because k is an unknown key.
  for (int i = 0; i < 9; ++i) eleven += "k: v\n";
  EXPECT_EQ(parse_yaml_frontmatter_text(eleven + "---\nbody"), std::nullopt);
  EXPECT_EQ(parse_yaml_frontmatter_text(eleven.substr(0, eleven.size() - 5) + "---\nbody"), mp);

  // The file form reads the same text; a missing file gives nullopt instead of an error.
  testing::TempDir dir;
  write_file(dir.path() / "ctx.md", rows[1].text);
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "ctx.md"), all);
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "missing.md"), std::nullopt);
  // What the store writes reads back.
  EXPECT_EQ(parse_yaml_frontmatter_text(yaml_frontmatter(Stamp{"m", "p", "b", "a1", "x: \"y\" \\ z"})),
            (Stamp{"m", "p", "b", "a1", "x: \"y\" \\ z"}));
}

TEST(FrontMatterTest, UnquotesAndStrips) {
  const std::pair<std::string, std::string> unquoted[] = {
      {"plain", "plain"},         {"\"feat: x\"", "feat: x"}, {"\"a\\\"b\"", "a\"b"},  {"\"a\\\\\"", "a\\"},
      {"\"a\\\\\\\"b\"", "a\\\"b"}, {"\"", "\""},              {"\"\"", ""},           {"\"open", "\"open"},
      {std::string("\"a\0b\"", 5), "a\\b"},
  };
  for (const auto& [in, out] : unquoted) EXPECT_EQ(unquote_yaml_value(in), out) << in;
  // Removes a closed front matter block and keeps the body. Text without a leading fence, or with
  // no closing fence, comes back unchanged.
  EXPECT_EQ(strip_frontmatter("---\nm: a\nb: c\n---\nbody\n"), "body\n");
  EXPECT_EQ(strip_frontmatter("# heading\nbody"), "# heading\nbody");
  EXPECT_EQ(strip_frontmatter("---\nm: a\nno fence"), "---\nm: a\nno fence");
}

// The size and line count are pinned exactly, so any edit to the directive text has to update
// them. The question and its three options are checked as indented lines, and "Peek at peer
// contexts" may appear only once, in the NOTE line.
TEST(DriftDirectiveTest, IsTwelveLinesOf472Bytes) {
  EXPECT_EQ(DRIFT_DIRECTIVE.size(), 472u);
  EXPECT_EQ(count_of(DRIFT_DIRECTIVE, "\n"), 12u);
  const std::string text(DRIFT_DIRECTIVE);
  EXPECT_THAT(text, HasSubstr("\n  question: \"This project has advanced since my involvement. Should I catch up?\"\n"));
  for (const char* option : {"Observe new commits", "Skip for now", "Don't ask again"})
    EXPECT_THAT(text, HasSubstr(std::string("\n    - \"") + option + "\"\n"));
  EXPECT_EQ(count_of(text, "Peek at peer contexts"), 1u);
  EXPECT_THAT(text, HasSubstr("\nNOTE: \"Peek at peer contexts\""));
}

// Builds payloads in-process from repo_. stored_stamp writes front matter at the repository's head
// with machine WS-0417. current_block rebuilds the expected <current> line, and its equality cases
// assume the current machine is reported as WS-0417.
class PayloadTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    head_ = git_ok(repo_, {"rev-parse", "HEAD"});
  }
  fs::path agent() { return agent_worktree_path(testing::id_name("alice")).value(); }
  fs::path live_file() { return agent() / "live_context.md"; }
  std::string stored_stamp(const std::string& branch, const std::string& project = "proj") {
    return yaml_frontmatter(Stamp{"WS-0417", project, branch, head_, "first commit"});
  }
  std::string current_block(std::uint64_t since = 0) {
    return "<current machine=\"WS-0417\" project=\"proj\" branch=\"main\" head_sha=\"" + head_ +
           "\" head_subject=\"first commit\" commits_since=\"" + std::to_string(since) + "\" commits_unpulled=\"0\"/>\n";
  }
  std::optional<std::string> payload() {
    testing::ScopedCwd in_repo(repo_);
    return download_payload(testing::agent_id("alice"));
  }

  fs::path repo_ = dir_.path() / "proj";
  std::string head_;
};

// Without an agent worktree there is no payload, for the injection variant and for an unknown id
// alike.
TEST_F(PayloadTest, NothingStoredIsNoPayload) {
  EXPECT_EQ(payload(), std::nullopt);
  testing::ScopedCwd in_repo(repo_);
  EXPECT_EQ(download_payload_for_injection(testing::agent_id("alice")), std::nullopt);
  EXPECT_EQ(download_payload(testing::agent_id("ghost")), std::nullopt);
}

// Block order is memformat, psyche-stamp, current, then the body. The body is followed by the
// project slice and then any pending sections.
TEST_F(PayloadTest, BlocksComeInTheirOrder) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  write_file(agent() / "memformat.xml", "<fmt/>\n");
  // A memformat file alone is enough for a payload: it is wrapped, followed by a blank line, then
  // the <current> block.
  EXPECT_EQ(payload(), "<memformat>\n<fmt/>\n</memformat>\n\n" + current_block());

  fs::remove(agent() / "memformat.xml");
  write_file(live_file(), "## Status\nrunning\n");
  // A live_context.md without front matter gives no <psyche-stamp> block, so <current> leads and
  // the body follows unchanged.
  EXPECT_EQ(payload(), current_block() + "## Status\nrunning\n");

  write_file(agent() / "memformat.xml", "<fmt/>\n");
  write_file(live_file(), stored_stamp("main") + "<!-- qor:source=direct qor:routed_at=T -->\nbody\n");
  ASSERT_TRUE(ensure_project_worktree("proj"));
  write_file(project_worktree_path("proj").value() / "alice.md", "<!-- qor:source=llm qor:routed_at=T -->\nslice\n");
  write_file(repo_ / ".claude" / "alice-commune.md", "pending");
  // The body and the project slice come out with their qor source comments removed. The project
  // slice is introduced by a project-context-resolved marker, and the drop file ends the text as a
  // Pending Commune section.
  const std::string text = payload().value();
  const std::string stamp_block = "<psyche-stamp machine=\"WS-0417\" project=\"proj\" branch=\"main\" head_sha=\"" +
                                  head_ + "\" head_subject=\"first commit\"/>\n";
  EXPECT_THAT(text, StartsWith("<memformat>\n<fmt/>\n</memformat>\n\n" + stamp_block + current_block() +
                               "body\n<project-context-resolved name=\"proj\"/>\nslice\n\n## Pending Commune (written "));
  EXPECT_THAT(text, ::testing::EndsWith(")\npending\n"));
  EXPECT_THAT(text, Not(HasSubstr("<!-- qor:source")));
  EXPECT_THAT(text, Not(HasSubstr("---\nmachine:")));
  EXPECT_THAT(text, Not(HasSubstr("ATTENTION SELF")));  // same branch, head and machine
}

// Per row: the directive appears only when the stored project equals the current one and the
// branch, machine or head_sha differs, and a missing head_sha counts as different. A changed
// subject alone does not trigger it, and a suppression marker silences it. Both stamp blocks
// appear in every case.
TEST_F(PayloadTest, TheDirectiveAsksOnlyWhenTheSameProjectMovedOn) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  struct Row {
    const char* name;
    std::string front_matter;
    bool suppressed;
    bool directive;
  };
  const Row rows[] = {
      {"other_project", stored_stamp("old", "elsewhere"), false, false},
      {"all_equal", stored_stamp("main"), false, false},
      {"other_branch", stored_stamp("old"), false, true},
      {"other_machine", yaml_frontmatter(Stamp{"WS-9", "proj", "main", head_, "first commit"}), false, true},
      {"no_head_sha", yaml_frontmatter(Stamp{"WS-0417", "proj", "main", std::nullopt, "first commit"}), false, true},
      {"other_subject_only", yaml_frontmatter(Stamp{"WS-0417", "proj", "main", head_, "another"}), false, false},
      {"suppressed", stored_stamp("old"), true, false},
  };
  for (const Row& row : rows) {
    write_file(live_file(), row.front_matter + "body\n");
    // Clears any marker so one row's suppression does not carry into the next.
    fs::remove_all(home_.home() / "suppressions");
    if (row.suppressed)
      write_file(suppression_marker_path(testing::agent_id("alice"), testing::id_name("proj")).value(), "");
    const std::string text = payload().value();
    EXPECT_EQ(text.find(DRIFT_DIRECTIVE) != std::string::npos, row.directive) << row.name;
    EXPECT_THAT(text, HasSubstr("<psyche-stamp ")) << row.name;
    EXPECT_THAT(text, HasSubstr("<current ")) << row.name;
  }
  write_file(live_file(), stored_stamp("old") + "body\n");
  fs::remove_all(home_.home() / "suppressions");
  // The directive follows the current block directly.
  EXPECT_THAT(payload().value(), HasSubstr(current_block() + std::string(DRIFT_DIRECTIVE) + "body\n"));
}

// One commit past the stored head gives commits_since="1". The head differs from the stored one,
// so the directive is added.
TEST_F(PayloadTest, CommitsSinceCountsFromTheStoredHead) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  write_file(live_file(), stored_stamp("main") + "body\n");
  write_file(repo_ / "second", "2\n");
  git_ok(repo_, {"add", "second"});
  git_ok(repo_, {"commit", "-q", "-m", "second commit"});
  const std::string text = payload().value();
  EXPECT_THAT(text, HasSubstr("head_subject=\"second commit\" commits_since=\"1\" commits_unpulled=\"0\"/>\n"));
  EXPECT_THAT(text, HasSubstr(std::string(DRIFT_DIRECTIVE)));  // another head
}

// Text another program's files gave the stamps (a commit's subject, the
// stored front matter, a subject kept in the facts cache, which anyone who
// can write the home may forge) reaches the context with its control
// characters escaped, as a message body's are: no escape sequence retitles a
// terminal or puts text of its own making into a model's context.
TEST_F(PayloadTest, ControlCharactersFromTheRepositoryComeOutEscaped) {
  // ESC becomes &#27; and BEL becomes &#7;, as the escaped string shows.
  const std::string hostile = "esc \x1b]0;TITLE\x07 \x1b[2J end";
  const std::string escaped = "esc &#27;]0;TITLE&#7; &#27;[2J end";
  git_ok(repo_, {"commit", "-q", "--allow-empty", "-m", hostile});
  head_ = git_ok(repo_, {"rev-parse", "HEAD"});
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  write_file(live_file(), yaml_frontmatter(Stamp{"WS-0417", "proj", "main", head_, hostile}) + "body\n");
  const auto expect_clean = [](const std::string& text) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  };
  for (int run = 0; run < 2; ++run) {  // from git, then from the facts cache
    const std::string text = payload().value();
    EXPECT_THAT(text, HasSubstr("<psyche-stamp machine=\"WS-0417\" project=\"proj\" branch=\"main\" head_sha=\"" +
                                head_ + "\" head_subject=\"" + escaped + "\"/>\n"));
    EXPECT_THAT(text, HasSubstr(" head_subject=\"" + escaped + "\" commits_since="));
    expect_clean(text);
  }

  // The cached subject of the head, forged.
  testing::forge_kept_fact(home_.home(), "esc \\u001b", "forged \\u001b[31mred\\u0007\\n second line");
  const std::string text = payload().value();
  // Its first line alone, as a subject is.
  EXPECT_THAT(text, HasSubstr(" head_subject=\"forged &#27;[31mred&#7;\" commits_since="));
  // Only the first line of the cached value is kept, so its second line never reaches the payload.
  EXPECT_THAT(text, Not(HasSubstr("second line")));
  expect_clean(text);
}

// Marker files are named agent__project.marker under suppressions. The static_assert keeps a raw
// string_view from naming one, so only a checked id name can.
TEST_F(PayloadTest, SuppressionMarkerNamesOnlyIdsPairs) {
  const AgentId a = testing::agent_id("a");
  EXPECT_THAT(suppression_marker_path(a, testing::id_name("p")).value().string(),
              ::testing::EndsWith("/suppressions/a__p.marker"));
  // The marker is named by checked names only: a project name that is none
  // is refused by the check, and is never suppressed.
  static_assert(!std::is_invocable_v<decltype(&suppression_marker_path), const AgentId&, std::string_view>);
  EXPECT_FALSE(validate_id_chars("p.q"));
  EXPECT_FALSE(validate_id_chars("p q"));
  // is_suppressed takes a raw project string. Names that fail validate_id_chars, such as "p.q" and
  // "p q", report false even beside an existing marker.
  EXPECT_FALSE(is_suppressed(a, "p"));
  write_file(suppression_marker_path(a, testing::id_name("p")).value(), "");
  EXPECT_TRUE(is_suppressed(a, "p"));
  EXPECT_FALSE(is_suppressed(testing::agent_id("b"), "p"));
  EXPECT_FALSE(is_suppressed(a, "q"));
  EXPECT_FALSE(is_suppressed(a, "p.q"));
  EXPECT_FALSE(is_suppressed(a, "p q"));
}

class PendingSectionsTest : public PayloadTest {
 protected:
  // Drop files live in the repository's .claude folder as alice-<kind>.md.
  fs::path drop(const char* kind) { return repo_ / ".claude" / (std::string("alice-") + kind + ".md"); }
};

TEST_F(PendingSectionsTest, EachDropFileIsAppendedOnceToFileAndPayload) {
  std::string text;
  // The return value says whether anything was appended. With no drop file it is false, the text
  // is unchanged, and live_context.md is not created.
  EXPECT_FALSE(append_pending_sections(text, repo_, testing::agent_id("alice")));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(fs::exists(live_file()));

  write_file(drop("commune"), "hello world");
  ASSERT_TRUE(append_pending_sections(text, repo_, testing::agent_id("alice")));
  // A section is a line feed, a heading with the local ISO time and UTC offset, the content, and a
  // trailing line feed added when the content lacks one.
  EXPECT_THAT(text, ::testing::MatchesRegex("\n## Pending Commune \\(written "
                                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}"
                                            "\\)\nhello world\n"));
  // The same section is written into live_context.md, which is created here. The drop file itself
  // is kept.
  EXPECT_EQ(read_file(live_file()), text);
  EXPECT_TRUE(fs::exists(drop("commune")));

  // The same drop file at the next download: already in the file, so
  // neither the file nor the payload takes it again.
  std::string again = "body";
  EXPECT_FALSE(append_pending_sections(again, repo_, testing::agent_id("alice")));
  EXPECT_EQ(again, "body");
  EXPECT_EQ(read_file(live_file()), text);

  // A change to the drop file is a new section.
  write_file(drop("commune"), "hello world\n");
  // Both the content and the modification time now differ from the first append. The time is moved
  // two seconds ahead so the rewrite cannot share the earlier timestamp.
  fs::last_write_time(drop("commune"), fs::last_write_time(drop("commune")) + std::chrono::seconds(2));
  write_file(drop("signoff"), "bye");
  std::string both = "<memformat>\nx</memformat>\n\n";
  ASSERT_TRUE(append_pending_sections(both, repo_, testing::agent_id("alice")));
  // New sections follow whatever text was passed in, with Commune before Signoff.
  EXPECT_THAT(both, StartsWith("<memformat>\nx</memformat>\n\n\n## Pending Commune (written "));
  EXPECT_LT(both.find("## Pending Commune"), both.find("## Pending Signoff"));
  EXPECT_THAT(both, ::testing::EndsWith(")\nbye\n"));
  EXPECT_EQ(count_of(both, "hello world\n"), 1u);
  EXPECT_THAT(read_file(live_file()), StartsWith(text));  // earlier content stays at the head
  // The file grows by exactly the sections added to the payload this time.
  EXPECT_EQ(read_file(live_file()), text + both.substr(both.find("\n## Pending Commune")));
}

TEST_F(PendingSectionsTest, AFifoOrAnOversizedDropFileIsLeftAlone) {
  fs::create_directories(drop("commune").parent_path());
  ASSERT_EQ(::mkfifo(drop("commune").c_str(), 0600), 0);
  std::string text;
  EXPECT_FALSE(append_pending_sections(text, repo_, testing::agent_id("alice")));  // returns: the FIFO is not read
  fs::remove(drop("commune"));
  // A link to an endless device is also left unread, so the call returns with nothing appended.
  fs::create_symlink("/dev/zero", drop("signoff"));
  EXPECT_FALSE(append_pending_sections(text, repo_, testing::agent_id("alice")));
  fs::remove(drop("signoff"));

  write_file(drop("commune"), "x");
  // Made one byte over the limit; the warning names the path and says the file was left in place.
  fs::resize_file(drop("commune"), MAX_DROP_FILE_BYTES + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(text, repo_, testing::agent_id("alice")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("psyche-download: pending commune drop file " + drop("commune").string() +
                        " is over 16 MiB; not appended (drop file left in place)"));
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_EQ(text, "");
}

TEST_F(PendingSectionsTest, AFailedAppendIsWarnedAndLeftOut) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  // Appending fails because live_context.md is a directory.
  fs::create_directories(live_file());  // a folder where the file should be
  write_file(drop("commune"), "hello");
  std::string text;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(text, repo_, testing::agent_id("alice")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("\u26a0 psyche-download: failed to append pending commune for alice to " +
                        live_file().string() + ": "));
  // A section whose append to the file fails is left out of the payload too, and the drop file
  // stays.
  EXPECT_EQ(text, "");
  EXPECT_TRUE(fs::exists(drop("commune")));
}

TEST_F(PayloadTest, AnIdThatIsNoAgentIdHasNoPayload) {
  write_file(repo_ / ".claude" / "..-commune.md", "x");
  testing::ScopedCwd in_repo(repo_);
  // The payload is made for an agent id; the command checks the one it is given.
  static_assert(!std::is_invocable_v<decltype(&download_payload), std::string_view>);
  // Each id is refused with INVALID_ID on stderr and exit status 1, before any payload is built.
  for (const std::string id : {"../x", "", "a b"}) {
    auto r = home_.run({"live", "psyche-download", id}, {.cwd = repo_});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, "INVALID_ID:" + id + "\n");
  }
  // The refusals created no agents directory in the tracked store.
  EXPECT_FALSE(fs::exists(tracked_root().value() / "agents"));
}

// ---- The command ------------------------------------------------------------

class PsycheDownloadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    head_ = git_ok(repo_, {"rev-parse", "HEAD"});
  }
  testing::RunResult run(std::vector<std::string> args) {
    // COMPUTERNAME matches the machine in the stored stamp, so only branch or head differences
    // decide drift.
    return home_.run(std::move(args), {.env = {{"COMPUTERNAME", "WS-0417"}}, .cwd = repo_});
  }
  // Stores alice's context as the Dazeza left it: stamped on `branch`.
  void store_context(const std::string& branch) {
    // Held until the function returns, so the in-process store calls below work against this
    // KivHome, the one the command also runs with.
    auto env = home_.activate();
    ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
    write_file(agent_worktree_path(testing::id_name("alice")).value() / "live_context.md",
               yaml_frontmatter(Stamp{"WS-0417", "proj", branch, head_, "first commit"}) +
                   "<!-- qor:source=direct qor:routed_at=2026-01-01T00:00:00Z -->\n## Status\nrunning\n");
  }

  testing::KivHome home_;
  fs::path repo_ = home_.root() / "proj";
  std::string head_;
};

// An unknown id exits 1 with the NO-CONTEXT token on stderr and nothing on stdout.
TEST_F(PsycheDownloadCommandTest, NoContextIsTheHyphenToken) {
  auto r = run({"live", "psyche-download", "ghost"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO-CONTEXT:ghost (no stored context)\n");
}

// Stored on branch old while the repository is on main, so the first download carries the
// directive. The directive is followed directly by the body, with its qor comment stripped.
TEST_F(PsycheDownloadCommandTest, DriftIsAskedUntilSuppressed) {
  store_context("old");
  auto first = run({"live", "psyche-download", "alice"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("<psyche-stamp machine=\"WS-0417\" project=\"proj\" branch=\"old\""));
  EXPECT_THAT(first.out, HasSubstr("<current machine=\"WS-0417\" project=\"proj\" branch=\"main\""));
  EXPECT_THAT(first.out, HasSubstr(std::string(DRIFT_DIRECTIVE) + "## Status\nrunning\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("<!-- qor:source")));

  // Writes an empty marker named alice__proj.marker and reports success on stderr.
  auto suppress = run({"live", "suppress-drift", "alice", "proj"});
  EXPECT_EQ(suppress.exit_code, 0);
  EXPECT_EQ(suppress.out, "");
  EXPECT_EQ(suppress.err, "\x1b[36m\u2714 DRIFT-SUPPRESSED:alice proj\x1b[0m\n");
  EXPECT_TRUE(fs::is_empty(home_.home() / "suppressions" / "alice__proj.marker"));

  // With the marker present the directive is gone, while both stamp blocks remain.
  auto second = run({"live", "psyche-download", "alice"});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.out, Not(HasSubstr("ATTENTION SELF")));
  EXPECT_THAT(second.out, HasSubstr("<psyche-stamp "));
  EXPECT_THAT(second.out, HasSubstr("<current "));
}

// The first download appends the drop to live_context.md. The second finds it already there, so it
// reads the stored section and appends nothing new, which leaves one copy in each output and in
// the file.
TEST_F(PsycheDownloadCommandTest, APendingDropShowsOnceOverTwoDownloads) {
  store_context("main");
  write_file(repo_ / ".claude" / "alice-commune.md", "remember the ledger");
  for (int i = 0; i < 2; ++i) {
    auto r = run({"live", "psyche-download", "alice"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "## Pending Commune (written "), 1u) << i;
    EXPECT_EQ(count_of(r.out, "remember the ledger\n"), 1u) << i;
  }
  // The stored context sits under the home at psyches/tracked/agents/alice.
  EXPECT_EQ(count_of(read_file(home_.home() / "psyches" / "tracked" / "agents" / "alice" / "live_context.md"),
                  "remember the ledger"),
            1u);
  EXPECT_TRUE(fs::exists(repo_ / ".claude" / "alice-commune.md"));
}

}  // namespace
}  // namespace kiv
