/*
 * Runs the `_echo-commune` command as a subprocess in a scratch home, with a fake claude playing
 * the summarizer. A run cuts from the session's transcript an excerpt of the turns after the
 * cursor and writes it to the psyche folder. It asks the summarizer about that excerpt and
 * delivers each [COMMUNE] marker as an envelope to the Dazeza's spool and, with --forward-to-self,
 * to the Self's. The fixture builds the perch record and the transcript, while its helpers read
 * spools, excerpt files and the cursor back. The tests check when the cursor moves and that a
 * failed or skipped summary still sends the Self a snapshot.
 */
#include "echo/echo_commune.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/event_escape.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "support/fake_claude.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The session id also written into every line of the generated transcript and into the perch
// record.
constexpr std::string_view SESSION = "5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f";
const std::string NOTE = "Echo commune brief \u2014 auto-fired";
// The marker's leading and trailing newlines stay in the envelope body, where escaping turns them
// into <br>.
const std::string MARKER = "\n<live-context>\nrenamed the ledger column\n</live-context>\n";

// Seconds plus a millisecond field of seven times the second, so 6 gives "06.042", keeping each
// line's timestamp distinct and increasing.
std::string at(int second) { return fmt::format("2026-05-14T12:00:{:02}.{:03}Z", second, second * 7); }

// A transcript as Claude Code 2.1 writes one: the user's and the assistant's
// turns among tool calls and results, summaries, system lines, request
// blobs (some of 50 KB, carrying a user message of hook context), attachments
// and queue operations. The three turns an excerpt keeps come back in `kept`.
struct Transcript {
  // Each line as one JSON object, newline-terminated, in transcript order.
  std::string text;
  // The exact line strings the excerpt must contain, in order, so a comparison is byte for byte.
  std::vector<std::string> kept;
};

// Only the user turn with plain text content and the assistant's thinking and text turns are kept;
// tool calls and results, blobs, attachments, system lines, the summary, queue operations and
// last-prompt lines are all dropped.
Transcript claude_code_transcript() {
  const std::string common = R"("parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w/ledger-tools",)"
                             R"("sessionId":"5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f","version":"2.1.346","gitBranch":"main",)";
  // Large filler makes the blob and tool-result lines big enough that keeping any of them would
  // show in the excerpt's byte count.
  const std::string blob_text(50000, 'b');
  // Wraps the shared fields and a line's own fields into one JSON object.
  auto line = [&](std::string_view rest) { return "{" + common + std::string(rest) + "}"; };
  const std::string user = line(R"("type":"user","message":{"role":"user","content":"Please rename the amount column"},)"
                                R"("uuid":"u1","timestamp":")" + at(1) + "\"");
  const std::string thinking = line(
      R"("type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-opus",)"
      R"("content":[{"type":"thinking","thinking":"The column lives in ledger.py","signature":"c2ln"}]},)"
      R"("uuid":"a1","timestamp":")" + at(2) + "\"");
  const std::string text = line(
      R"("type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Renamed amount to )"
      R"(total_amount."}],"usage":{"input_tokens":12}},"uuid":"a3","timestamp":")" + at(6) + "\"");
  const std::vector<std::string> lines = {
      line(R"("type":"queue-operation","operation":"enqueue","content":"Please rename","timestamp":")" + at(0) + "\""),
      line(R"("type":"api-request-blob","message":{"role":"system","content":[{"type":"text","text":")" + blob_text +
           R"("}]},"timestamp":")" + at(1) + "\""),
      user,
      line(R"("type":"api-request-blob","message":{"role":"user","content":"<session-start-hook>context</session-start-hook>"},)"
           R"("timestamp":")" + at(1) + "\""),
      line(R"("type":"attachment","attachment":{"type":"file","path":"ledger.py"},"timestamp":")" + at(1) + "\""),
      thinking,
      line(R"("type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1",)"
           R"("name":"Edit","input":{"file_path":"ledger.py"}}]},"uuid":"a2","timestamp":")" + at(3) + "\""),
      line(R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result",)"
           R"("content":")" + std::string(40000, 'r') + R"("}]},"toolUseResult":{"ok":true},"timestamp":")" + at(4) + "\""),
      line(R"("type":"system","subtype":"informational","content":"Hook ran","level":"info","timestamp":")" + at(5) +
           "\""),
      text,
      R"({"type":"summary","summary":"Ledger column rename","leafUuid":"a3"})",
      line(R"("type":"last-prompt","lastPrompt":"Please rename the amount column","timestamp":")" + at(7) + "\""),
  };
  Transcript t;
  for (const auto& l : lines) t.text += l + "\n";
  // The kept strings are the very same ones placed in lines, so the expected excerpt cannot drift
  // from the transcript.
  t.kept = {user, thinking, text};
  return t;
}

// A home with the Self "alice", whose perch record names its project folder,
// the session's transcript where Claude Code keeps it, and the fake claude.
class EchoCommuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    // The record's cwd names the project folder, which the command turns into the transcript
    // folder through encode_project_path.
    write_file(home_.home() / "kivery" / "alice" / "info.json",
               fmt::format(R"({{"kiv_id":"alice","started":"2026-05-14 05:00:00 PDT","mode":"listen","pid":1,)"
                           R"("session_id":"{}","state":"live","cwd":"{}"}})",
                           SESSION, project_.string()));
    write_file(transcript_, transcript_text_.text);
  }

  // Passes the flags first, then the session, Self and psyche ids as positional arguments, since
  // the command takes the ids last.
  testing::RunResult echo_commune(std::vector<std::string> flags, std::string_view self = "alice",
                                  std::string_view psyche = "alice-psyche", std::string_view session = SESSION,
                                  platform::EnvList env = {}) {
    std::vector<std::string> args = {"_echo-commune"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {std::string(session), std::string(self), std::string(psyche)});
    platform::EnvList all = fake_.env();
    // A different session id in the environment lets the test show that the summarizer's
    // environment drops it.
    all.emplace_back("KIV_SESSION_ID", "the-selfs-session");
    all.insert(all.end(), env.begin(), env.end());
    // before_ and after_ bracket the run in unix seconds, so a second written during the run can
    // be range-checked.
    before_ = platform::unix_now();
    auto run = home_.run(args, {.env = all});
    after_ = platform::unix_now();
    return run;
  }

  fs::path kivery() const { return home_.home() / "kivery"; }
  fs::path psyche_folder() const { return home_.home() / "psyches" / "tracked"; }
  fs::path cursor() const { return kivery() / "alice" / ".last-commune-epoch"; }
  std::vector<std::string> dazeza_rows() const { return spool_rows(kivery() / "alice" / "nested" / "alice-psyche"); }
  std::vector<std::string> self_rows() const { return spool_rows(kivery() / "alice"); }
  static std::vector<std::string> spool_rows(const fs::path& perch) {
    std::error_code ec;
    // A missing spool reads as no rows, so checks on a perch that never got a delivery pass
    // without creating the database.
    if (!fs::exists(perch / "spool.db", ec)) return {};
    return testing::pending_rows(perch);
  }
  // The excerpt files of the psyche folder by their second.
  std::map<std::int64_t, fs::path> excerpts() const {
    std::map<std::int64_t, fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(psyche_folder(), ec)) {
      const std::string name = entry.path().filename().string();
      // Skips the 11 characters of "echo-input-"; stoll stops at the dot of ".jsonl", leaving the
      // second.
      if (name.starts_with("echo-input-")) found[std::stoll(name.substr(11))] = entry.path();
    }
    return found;
  }
  // The envelope of a run that started at `run_start` (or, when not given,
  // within the last run's seconds), its body escaped.
  void expect_envelope(const std::string& row, std::string_view sender, std::string_view body,
                       std::optional<std::int64_t> run_start = std::nullopt) const {
    bool opened = false;
    // The run's exact second is known only within the window, so any second in it that yields the
    // envelope's opening counts as a match.
    for (std::int64_t second = run_start.value_or(before_); second <= run_start.value_or(after_); ++second)
      opened |= row.starts_with(fmt::format("{}|<EVENT type=\"echo_commune\" from=\"alice-psyche\" timestamp=\"{}\"",
                                            sender, platform::local_iso8601_at(second)));
    EXPECT_TRUE(opened) << row;
    EXPECT_THAT(row, HasSubstr(" project=\"ledger-tools\""));
    // The body is compared escaped, as the envelope stores it.
    EXPECT_THAT(row, ::testing::EndsWith(fmt::format(" note=\"{}\">{}</EVENT>", NOTE, event_body_escape(body))));
  }
  void expect_cursor_moved_to_the_run() const {
    // The cursor file holds the run's start in unix seconds.
    const std::int64_t moved_to = std::stoll(read_file(cursor()));
    EXPECT_GE(moved_to, before_);
    EXPECT_LE(moved_to, after_);
  }
  // The body the Self gets when nothing is stored yet: both slices carry their first-commune
  // placeholders, as snapshot_two_slice_body builds them.
  std::string snapshot() const {
    return "[COMMUNE]\n<live-context>\n(none \u2014 first commune)\n</live-context>\n<project-context>\n(none \u2014 "
           "first commune in project)\n</project-context>\n[/COMMUNE]";
  }
  // The last line the command writes to stderr: the excerpt's outcome, then counts and the
  // summarizer's status.
  std::string log_line(std::string_view excerpt, std::string_view rest) const {
    return fmt::format("[ECHO-COMMUNE] self=alice excerpt={} {}\n", excerpt, rest);
  }

  testing::KivHome home_;
  testing::FakeClaude fake_;
  fs::path project_ = home_.root() / "ledger-tools";
  // Placed under the user's .claude projects folder, in the folder named after the encoded project
  // path, as Claude Code lays transcripts out.
  fs::path transcript_ = home_.root() / "user" / ".claude" / "projects" / encode_project_path(project_) /
                         (std::string(SESSION) + ".jsonl");
  Transcript transcript_text_ = claude_code_transcript();
  std::int64_t before_ = 0, after_ = 0;
};

TEST_F(EchoCommuneTest, SummarisesTheExcerptForTheDazezaThenTheSelf) {
  // The summarizer answers with one marker wrapped in [COMMUNE] tags, as JSON output.
  fake_.add_step({.stdout_text = testing::claude_json_answer("[COMMUNE]" + MARKER + "[/COMMUNE]")});
  auto run = echo_commune({"--force", "--forward-to-self"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");

  const auto files = excerpts();
  ASSERT_EQ(files.size(), 1u);
  // The excerpt file's second is the run's start, and the cursor must later hold that same second.
  const auto [run_start, excerpt] = *files.begin();
  EXPECT_GE(run_start, before_);
  EXPECT_LE(run_start, after_);
  const auto& kept = transcript_text_.kept;
  EXPECT_EQ(read_file(excerpt), kept[0] + "\n" + kept[1] + "\n" + kept[2] + "\n");
  EXPECT_THAT(run.err, ::testing::EndsWith(log_line(
                           "ok", fmt::format("bytes={} lines=3 unreadable=0 markers=1 summarizer=ok",
                                             read_file(excerpt).size()))));

  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The summarizer runs non-interactively on a small model with read-only tools and git
  // inspection, and with access to the psyche folder and the transcript's folder.
  EXPECT_THAT(calls[0].argv,
              ElementsAre("-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                          "--disable-slash-commands", "--allowed-tools",
                          "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                          psyche_folder().string(), "--add-dir", transcript_.parent_path().string()));
  EXPECT_EQ(calls[0].cwd, psyche_folder().string());
  EXPECT_EQ(calls[0].env_value("KIV_ECHO_COMMUNE"), "1");
  EXPECT_FALSE(calls[0].has_env("KIV_SESSION_ID"));
  // The prompt opens with the stored context, here the first-commune placeholders, and points the
  // summarizer at the excerpt, with the whole transcript as optional further reading.
  EXPECT_THAT(calls[0].stdin_text,
              StartsWith("You are the echo-commune summarizer for alice.\n\nCURRENT_LIVE_CONTEXT:\n(none \u2014 first "
                         "commune)\n\nCURRENT_PROJECT_CONTEXT (name=ledger-tools):\n"));
  EXPECT_THAT(calls[0].stdin_text, HasSubstr("\nDelta source: Read " + excerpt.string() + "\n"));
  EXPECT_THAT(calls[0].stdin_text, HasSubstr("optionally Read " + transcript_.string() + ".\n"));

  const auto dazeza = dazeza_rows();
  ASSERT_EQ(dazeza.size(), 1u);
  // The Dazeza's row has an empty sender and the run's second as its timestamp.
  expect_envelope(dazeza[0], "", MARKER, run_start);
  const auto self = self_rows();
  ASSERT_EQ(self.size(), 1u);
  // The Dazeza's row begins with the bar, so prefixing the psyche id rebuilds the Self's row.
  EXPECT_EQ(self[0], "alice-psyche" + dazeza[0]);  // the same envelope, from the Dazeza
  EXPECT_EQ(read_file(cursor()), std::to_string(run_start));
}

// With --source clear the prompt is the re-hydrator one, and the command finds the session's
// transcript outside the folder the record's cwd names.
TEST_F(EchoCommuneTest, AfterAClearTheStoredContextIsAskedBackVerbatim) {
  // The transcript lies under another folder than the record names.
  const fs::path elsewhere = transcript_.parent_path().parent_path() / "-somewhere-else" / transcript_.filename();
  fs::create_directories(elsewhere.parent_path());
  fs::rename(transcript_, elsewhere);
  fake_.add_step({.match = "RE-HYDRATION", .stdout_text = testing::claude_json_answer("[COMMUNE]" + MARKER + "[/COMMUNE]")});
  auto run = echo_commune({"--force", "--forward-to-self", "--source", "clear"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].stdin_text, StartsWith("You are the echo-commune re-hydrator for alice."));
  // The last --add-dir points at the folder where the transcript was actually found.
  EXPECT_EQ(calls[0].argv.back(), elsewhere.parent_path().string());
  EXPECT_EQ(dazeza_rows().size(), 1u);
  EXPECT_EQ(self_rows().size(), 1u);
}

TEST_F(EchoCommuneTest, AFailedSummarizerKeepsTheCursorAndTheSelfGetsItsSnapshot) {
  struct Row {
    const char* name;
    testing::FakeStep step;
    std::string reason;
  };
  // Three ways a summary fails: a non-zero exit, an answer flagged is_error, and an answer with no
  // [COMMUNE] marker.
  const Row rows[] = {
      {"non-zero exit", {.stderr_text = "API error\n", .exit_code = 3}, "exit status 3"},
      {"is_error", {.stdout_text = testing::claude_json_answer("[COMMUNE]x[/COMMUNE]", true)}, "answer flagged is_error"},
      {"no marker", {.stdout_text = "Nothing to report."}, "no [COMMUNE] marker in the answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from empty spools and a fixed cursor, so its counts and the untouched cursor
    // are its own.
    fs::remove_all(kivery() / "alice" / "spool.db");
    fs::remove_all(kivery() / "alice" / "nested");
    write_file(cursor(), "1778760000");
    fake_.add_step(row.step);
    auto run = echo_commune({"--force", "--forward-to-self"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("markers=0 summarizer=failed: " + row.reason + "\n"));
    EXPECT_EQ(read_file(cursor()), "1778760000");
    EXPECT_THAT(dazeza_rows(), ::testing::IsEmpty());
    const auto self = self_rows();
    ASSERT_EQ(self.size(), 1u);
    // A failure still leaves the Self one envelope, carrying the snapshot of its stored context.
    expect_envelope(self[0], "alice-psyche", snapshot());
  }
  // One summarizer call per row, with no retry.
  EXPECT_EQ(fake_.calls().size(), 3u);
}

TEST_F(EchoCommuneTest, NothingSignificantMovesTheCursorAndSendsNothing) {
  // An empty marker counts as one marker, but nothing is delivered, matching the dispatch rule for
  // empty markers.
  fake_.add_step({.stdout_text = testing::claude_json_answer("[COMMUNE][/COMMUNE]")});
  auto run = echo_commune({"--force"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(" markers=1 summarizer=ok\n"));
  EXPECT_THAT(dazeza_rows(), ::testing::IsEmpty());
  EXPECT_THAT(self_rows(), ::testing::IsEmpty());
  const std::int64_t run_start = excerpts().begin()->first;
  EXPECT_EQ(read_file(cursor()), std::to_string(run_start));

  // A later commune's cursor is never moved back; the turns before the
  // cursor are left out of the excerpt.
  const std::string later = std::to_string(run_start + 1000);
  write_file(cursor(), later);
  fake_.add_step({.stdout_text = testing::claude_json_answer("[COMMUNE][/COMMUNE]")});
  auto again = echo_commune({"--force"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr(" bytes=0 lines=0 "));
  EXPECT_EQ(read_file(cursor()), later);
}

TEST_F(EchoCommuneTest, IdsFromOutsideAreCheckedBeforeAnythingHappens) {
  struct Row {
    std::string session, self, psyche, reason;
  };
  const Row rows[] = {
      {"../x", "alice", "alice-psyche", "invalid session id '../x': must match [A-Za-z0-9_-]{1,128}"},
      {std::string(SESSION), "a/b", "a/b-psyche", "invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}"},
      {std::string(SESSION), "alice", "bob-psyche", "psyche id 'bob-psyche' is not 'alice-psyche'"},
      {std::string(SESSION), "alice", "alice", "psyche id 'alice' is not 'alice-psyche'"},
  };
  // With no home at all, the check must fail before anything is created.
  fs::remove_all(home_.home());
  for (const Row& row : rows) {
    auto run = echo_commune({"--force", "--forward-to-self"}, row.self, row.psyche, row.session);
    EXPECT_EQ(run.exit_code, 2) << row.reason;
    EXPECT_EQ(run.out, "");
    // Exit code 2 and one stderr line: the Self id must match the agent_id pattern, and the psyche
    // id must be the Self id plus "-psyche".
    EXPECT_EQ(run.err, "kiv _echo-commune: " + row.reason + "\n");
  }
  EXPECT_FALSE(fs::exists(home_.home()));
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(EchoCommuneTest, AHungSummarizerIsStoppedWithItsProcessGroup) {
  write_file(cursor(), "1778760000");
  fake_.add_step({.sleep_secs = 600});
  const auto start = std::chrono::steady_clock::now();
  // A 2-second summarizer limit against a 600-second sleep; the 30-second bound shows that the
  // command, not the harness, ended it.
  auto run = echo_commune({"--force", "--forward-to-self"}, "alice", "alice-psyche", SESSION,
                          {{"KIV_CLAUDE_TIMEOUT_SECS", "2"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("summarizer=failed: timed out after 2s\n"));
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].pid);
  // The whole process group of the fake must be gone, not just the process the command started.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_group_running(*calls[0].pid); }));
  EXPECT_EQ(read_file(cursor()), "1778760000");
  // Even a timed-out summary sends the Self its snapshot, while the cursor stays put.
  EXPECT_EQ(self_rows().size(), 1u);  // the snapshot
}

TEST_F(EchoCommuneTest, RunsInOneSecondKeepTheirOwnExcerptsAndOldOnesGo) {
  const std::int64_t now = platform::unix_now();
  // Excerpts from other runs, one per second from now on, so this run's own second is probably
  // already taken.
  for (std::int64_t second : {now, now + 1, now + 2}) write_file(psyche_folder() / fmt::format("echo-input-{}.jsonl", second), "theirs");
  // Older than a day; this one must be removed, while the hour-old file stays.
  write_file(psyche_folder() / fmt::format("echo-input-{}.jsonl", now - 25 * 3600), "a day old");
  write_file(psyche_folder() / fmt::format("echo-input-{}.jsonl", now - 3600), "an hour old");
  fake_.add_step({.stdout_text = testing::claude_json_answer("[COMMUNE]" + MARKER + "[/COMMUNE]")});
  auto run = echo_commune({"--force"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  const auto files = excerpts();
  EXPECT_FALSE(files.contains(now - 25 * 3600));
  EXPECT_TRUE(files.contains(now - 3600));
  for (std::int64_t second : {now, now + 1, now + 2}) EXPECT_EQ(read_file(files.at(second)), "theirs");
  // Three files from other runs, the hour-old file, and this run's own file, which was placed past
  // every taken second.
  ASSERT_EQ(files.size(), 5u);
  const auto& [own_second, own] = *files.rbegin();
  EXPECT_GT(own_second, now + 2);
  EXPECT_THAT(fake_.calls().at(0).stdin_text, HasSubstr("Delta source: Read " + own.string() + "\n"));
  // The cursor keeps the run's own second.
  expect_cursor_moved_to_the_run();
}

TEST_F(EchoCommuneTest, WithoutATranscriptToReadNoSummarizerRuns) {
  struct Row {
    const char* tag;
    // Where the transcript should be: nothing, or the program's own memory
    // file, a regular file whose first read fails the same way every time.
    std::optional<fs::path> link_to;
    bool cursor_moves;
  };
  // A missing transcript keeps the cursor; one that exists but cannot be read moves it, so the
  // same unreadable file is not retried.
  const Row rows[] = {{"missing", std::nullopt, false}, {"io_err", "/proc/self/mem", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    fs::remove(transcript_);
    // A symlink to the process's memory file gives a regular file whose first read fails.
    if (row.link_to) fs::create_symlink(*row.link_to, transcript_);
    fs::remove_all(kivery() / "alice" / "spool.db");
    write_file(cursor(), "1778760000");
    auto run = echo_commune({"--force", "--forward-to-self"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::EndsWith(log_line(
                             row.tag, "bytes=0 lines=0 unreadable=0 markers=0 summarizer=skipped")));
    if (row.cursor_moves)
      expect_cursor_moved_to_the_run();
    else
      EXPECT_EQ(read_file(cursor()), "1778760000");
    EXPECT_TRUE(excerpts().empty());
    EXPECT_THAT(dazeza_rows(), ::testing::IsEmpty());
    // The Self is never left without its context.
    const auto self = self_rows();
    ASSERT_EQ(self.size(), 1u);
    expect_envelope(self[0], "alice-psyche", snapshot());
  }
  // No row reaches the summarizer.
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace kiv
