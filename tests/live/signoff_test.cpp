/*
 * Tests the signoff of a Self. It covers the words that parse the has-psyche flag and pick a
 * commit subject, and the one-line init_signoff envelope sent to the Dazeza. It also covers
 * routing the final message's live and project slices into tracked worktrees with commits, and
 * signoff_result, which stops only the Self's own listener, clears its markers, books the Dazeza's
 * session and warns when no Dazeza is reachable. Command tests run the binary end to end, up to
 * the Dazeza's own poll reading the envelope back.
 */
#include "live/signoff.hpp"

#include <cctype>
#include <gmock/gmock.h>

#include "base/event_escape.hpp"
#include "context/wrapper_state.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/session_log.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::git_ok;
using testing::read_file;
using testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every envelope starts with this text, with the timestamp attribute left open so that each row
// appends its own time.
const std::string OPENING = "<EVENT type=\"init_signoff\" timestamp=\"";
// The session id published in the Dazeza's wrapper state; the booked session row must carry it
// back.
const std::string UUID = "5b1c0d7e-1f2a-4b3c-8d4e-5f60718293a4";

TEST(SignoffWordsTest, HasPsycheWords) {
  struct Row {
    std::optional<std::string> word;
    std::optional<bool> has_psyche;
  };
  // An absent word means yes, and words match regardless of case ("TRUE", "Yes", "No"). A leading
  // space, "2", an empty word or an unknown word give nullopt, so the command can refuse the
  // input.
  const Row rows[] = {
      {std::nullopt, true}, {"1", true},  {"true", true},   {"TRUE", true},         {"Yes", true},
      {"psyche", true},     {"0", false}, {"false", false}, {"No", false},          {"maybe", std::nullopt},
      {"", std::nullopt},   {" 1", std::nullopt},           {"2", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_has_psyche(row.word), row.has_psyche) << row.word.value_or("(none)");
}

// io_error puts its text inside the parentheses. These labels are the ones that appear in stderr
// and in unstored_slices below.
TEST(SignoffWordsTest, SliceStateLabels) {
  EXPECT_EQ(slice_state_label(SliceWriteState::written()), "written");
  EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_slice()), "skipped(no-slice)");
  EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_project_name()), "skipped(no-project-name)");
  EXPECT_EQ(slice_state_label(SliceWriteState::io_error("write x: denied")), "io-error(write x: denied)");
}

TEST(SignoffWordsTest, TheSubjectIsTheFirstLineWithText) {
  // A line of 100 characters is cut to 80.
  const std::string hundred(100, 'x');
  // 81 characters of two bytes each: the cut counts characters.
  std::string umlauts;
  // umlauts.substr(0, 160) is 80 characters of two bytes each, so the cut lands on a character
  // boundary, never inside one.
  for (int i = 0; i < 81; ++i) umlauts += "\u00e4";
  struct Row {
    std::string message, subject;
  };
  // Leading blank and whitespace-only lines are skipped. The chosen line is trimmed at both ends,
  // including a trailing \r. A message with no text falls back to "signoff".
  const Row rows[] = {
      {"\n\n   first real line  \nsecond", "first real line"},
      {"\r\n \t\r\nwindows line\r\n", "windows line"},
      {hundred, std::string(80, 'x')},
      {umlauts, umlauts.substr(0, 160)},
      {"\n \n\t\n", "signoff"},
      {"", "signoff"},
  };
  for (const Row& row : rows) EXPECT_EQ(signoff_subject(row.message), row.subject) << row.message;
}

// A temporary home with the Self alice working in the repository "proj".
class SignoffTest : public testing::StoreTest {
 protected:
  // The work repository plus a Self record pointing at it give routing and the envelope the
  // project proj.
  void SetUp() override {
    testing::make_work_repo(repo_);
    testing::write_self_record("alice", repo_);
  }
  fs::path agent() { return agent_worktree_path(testing::id_name("alice")).value(); }
  fs::path live_file() { return agent() / "live_context.md"; }
  fs::path project() { return project_worktree_path("proj").value(); }
  fs::path project_file() { return project() / "alice.md"; }
  // The Dazeza's perch is nested under alice's perch as alice-psyche.
  fs::path dazeza() { return nested_perch_dir(testing::id_name("alice"), testing::id_name("alice-psyche")).value(); }
  fs::path self_perch() { return perch_dir(testing::id_name("alice")).value(); }
  // The last-commune epoch file. Tests compare it with the wrapper state's epoch 1700000000 to see
  // whether it moved forward.
  fs::path cursor() { return last_commune_epoch_path(testing::perch_id("alice")).value(); }
  // The Dazeza registered and present, its wrapper's session published.
  void make_reachable_dazeza() {
    // A Dazeza perch marked present, plus wrapper state carrying UUID and epoch 1700000000.
    // Together they make the Dazeza reachable for signoff_result.
    testing::write_perch(dazeza(), {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
    ASSERT_TRUE(write_wrapper_state_at(testing::agent_id("alice"), testing::perch_id("alice-psyche"),
                                       {UUID, 2, 1700000000, false}));
  }
  // A fixed time and a bare stamp, so callers vary only the message.
  std::string envelope(std::optional<std::string_view> message) {
    return compose_init_signoff_payload(testing::agent_id("alice"), "2026-05-20T01:02:03Z", Stamp{"m", "p", {}, {}, {}},
                                        message);
  }

  fs::path repo_ = dir_.path() / "proj";
};

TEST_F(SignoffTest, TheEnvelopeIsOneLineThatDecodesToTheText) {
  // full sets all five stamp fields, bare only machine and project. Absent fields are left out of
  // the opening tag, not written empty.
  const Stamp full{"m", "p", "main", "abc", "s"};
  const Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // With nothing stored yet, both context blocks show placeholders. <br> stands in for each line
  // break so the envelope stays on one line.
  const std::string blocks = "CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)<br><br>"
                             "CURRENT_PROJECT_CONTEXT (name=proj):<br>(none \u2014 first commune in project)";
  struct Row {
    const char* name;
    Stamp stamp;
    std::optional<std::string_view> message;
    std::string expected;
  };
  // No message means no FINAL COMMUNE block, while an empty message still adds the header with an
  // empty body.
  const Row rows[] = {
      {"bare_stamp_no_message", bare, std::nullopt,
       OPENING + "T\" machine=\"m\" project=\"p\">Signoff initiated by Self<br><br>" + blocks + "</EVENT>"},
      {"full_stamp", full, "shutting down for the night",
       OPENING + "T\" machine=\"m\" project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\">Signoff initiated "
                 "by Self<br><br>" +
           blocks + "<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>"},
      // Line breaks of every kind, markup and an escape character stay in
      // the one line, escaped once.
      {"escaped_message", bare, "a\r\nb\rc\n<x> & \"q\" \x1b[31m <br>",
       OPENING + "T\" machine=\"m\" project=\"p\">Signoff initiated by Self<br><br>" + blocks +
           "<br><br>FINAL COMMUNE:<br>a<br>b<br>c<br>&lt;x&gt; &amp; &quot;q&quot; &#27;[31m &lt;br&gt;</EVENT>"},
      {"empty_message", bare, "",
       OPENING + "T\" machine=\"m\" project=\"p\">Signoff initiated by Self<br><br>" + blocks +
           "<br><br>FINAL COMMUNE:<br></EVENT>"},
  };
  for (const Row& row : rows) {
    const std::string text = compose_init_signoff_payload(testing::agent_id("alice"), "T", row.stamp, row.message);
    EXPECT_EQ(text, row.expected) << row.name;
    EXPECT_EQ(text.find('\n'), std::string::npos) << row.name;
    // The text "INIT_SIGNOFF (" must never appear in any row.
    EXPECT_THAT(text, Not(HasSubstr("INIT_SIGNOFF ("))) << row.name;
  }
  // The wrapper's one decoding gives the text back, line breaks as line
  // feeds.
  const std::string escaped = rows[2].expected;
  // The body runs from just after the first '>' to before the closing </EVENT>, which is 8
  // characters. For example, with a size of 100 and '>' at 60, it takes 100 - 60 - 1 - 8 = 31
  // characters starting at 61.
  const std::string body = escaped.substr(escaped.find('>') + 1, escaped.size() - escaped.find('>') - 1 - 8);
  // Unescaping turns each <br> back into \n, so \r\n and a lone \r both return as \n. The
  // message's own "<br>" was escaped to &lt;br&gt;, so it returns as literal text.
  EXPECT_THAT(event_body_unescape(body), EndsWith("FINAL COMMUNE:\na\nb\nc\n<x> & \"q\" \x1b[31m <br>"));
  EXPECT_THAT(envelope(std::nullopt), StartsWith(OPENING + "2026-05-20T01:02:03Z\" machine=\""));
}

TEST_F(SignoffTest, TheEnvelopeCarriesTheStoredContextWithoutItsMarker) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("alice")));
  // The stored file opens with a marker comment line; the envelope must quote only the body after
  // it.
  write_file(live_file(), "<!-- qor:source=direct qor:routed_at=2026-01-01T00:00:00Z -->\nPRIOR LIVE BODY MARKER");
  const std::string text = envelope("bye");
  EXPECT_THAT(text, HasSubstr("CURRENT_LIVE_CONTEXT:<br>PRIOR LIVE BODY MARKER<br><br>CURRENT_PROJECT_CONTEXT "
                              "(name=proj):<br>(none \u2014 first commune in project)<br><br>FINAL COMMUNE:<br>bye"));
  EXPECT_THAT(text, Not(HasSubstr("qor:source")));
  std::string lowered = envelope(std::nullopt);
  // The lowered text is checked for the event tag without regard to case.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(lowered, HasSubstr("<event type=\"init_signoff\""));
}

TEST_F(SignoffTest, TheFinalMessageIsRoutedDirect) {
  ::testing::internal::CaptureStderr();
  // Leading blank lines and the spaces around "Wrapping up" must not reach the commit subject.
  RouteOutcome both = route_two_slice_signoff(
      testing::agent_id("alice"),
      "\n\n  Wrapping up  \n<live-context>live body</live-context><project-context>proj body</project-context>");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(both, (RouteOutcome{SliceWriteState::written(), SliceWriteState::written()}));
  EXPECT_THAT(err, HasSubstr("[FILE-DROP] route_two_slice_signoff for alice (signoff; live=written, project=written)\n"));
  EXPECT_THAT(read_file(live_file()), StartsWith("<!-- qor:source=direct"));
  EXPECT_THAT(read_file(live_file()), HasSubstr("live body"));
  EXPECT_THAT(read_file(project_file()), StartsWith("<!-- qor:source=direct"));
  EXPECT_THAT(read_file(project_file()), HasSubstr("proj body"));
  // The commit subject takes the form "signoff: <id> live_context — <first line with text>".
  EXPECT_EQ(git_ok(agent(), {"log", "-1", "--format=%s"}), "signoff: alice live_context \u2014 Wrapping up");

  // Only a project slice: live_context.md stays as it is.
  const std::string live_before = read_file(live_file());
  ::testing::internal::CaptureStderr();
  RouteOutcome project_only =
      route_two_slice_signoff(testing::agent_id("alice"), "<project-context>second</project-context>");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(signoff; live=skipped(no-slice), project=written)"));
  EXPECT_EQ(project_only.live, SliceWriteState::skipped_no_slice());
  EXPECT_EQ(read_file(live_file()), live_before);

  // No tags: the whole text is the live slice.
  ::testing::internal::CaptureStderr();
  // Without tags, the whole trimmed text becomes the live slice.
  route_two_slice_signoff(testing::agent_id("alice"), "  plain signoff prose without envelope tags  ");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(read_file(live_file()), HasSubstr("plain signoff prose without envelope tags"));
  // The project file still holds "second": a message with no project slice does not touch it.
  EXPECT_THAT(read_file(project_file()), HasSubstr("second"));
}

TEST_F(SignoffTest, AReachableDazezaGetsTheEnvelopeAndTheSessionIsBooked) {
  make_reachable_dazeza();
  // Running inside the repository gives the stamp a project, so no WARNING is printed.
  testing::ScopedCwd in_repo(repo_);
  ::testing::internal::CaptureStderr();
  auto outcome = signoff_result(testing::agent_id("alice"), true, "<live-context>final words</live-context>");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->self_cleaned);
  EXPECT_TRUE(outcome->has_psyche);
  EXPECT_THAT(err, Not(HasSubstr("WARNING")));

  // pending_rows lists what is queued for the Dazeza; each row has a leading '|' before the
  // envelope.
  const auto rows = testing::pending_rows(dazeza());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], StartsWith("|" + OPENING));
  // The tags in the final message are escaped as plain text in the envelope, while the live slice
  // is still stored from them.
  EXPECT_THAT(rows[0], HasSubstr("FINAL COMMUNE:<br>&lt;live-context&gt;final words&lt;/live-context&gt;</EVENT>"));
  EXPECT_THAT(read_file(live_file()), HasSubstr("final words"));
  // The cursor moves past the wrapper state's epoch.
  EXPECT_GT(std::stoll(read_file(cursor())), 1700000000);
  const auto session_rows = parse_session_lines(read_file(agent() / "sessions.log"));
  ASSERT_EQ(session_rows.size(), 1u);
  EXPECT_EQ(session_rows[0].session_uuid, UUID);
  EXPECT_EQ(session_rows[0].trigger, "signoff");
  const std::string record = read_file(tracked_agent_info_path(testing::id_name("alice")).value());
  // The tracked agent record notes the machine both as the last one and in its history.
  EXPECT_THAT(record, HasSubstr("\"last_machine_name\":\"WS-0417\""));
  EXPECT_THAT(record, HasSubstr("\"machine_history\":[{\"name\":\"WS-0417\""));
  // Markers of the Self go; its record stays.
  EXPECT_FALSE(fs::exists(ready_file_at(self_perch())));
  EXPECT_TRUE(fs::exists(info_file_at(self_perch())));

  // A second signoff renews the row rather than adding one.
  ::testing::internal::CaptureStderr();
  // A second signoff without a message still succeeds.
  ASSERT_TRUE(signoff_result(testing::agent_id("alice"), true, std::nullopt));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(parse_session_lines(read_file(agent() / "sessions.log")).size(), 1u);
}

TEST_F(SignoffTest, WithoutAReachableDazezaTheFinalMessageIsNotStoredAndSaysSo) {
  testing::write_perch(dazeza(), {.ready = false});  // registered, but not present
  // Both flag values give the same warning, so the flag does not decide whether the message is
  // kept.
  for (bool has_psyche : {true, false}) {
    ::testing::internal::CaptureStderr();
    auto outcome = signoff_result(testing::agent_id("alice"), has_psyche, "final words");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->has_psyche, has_psyche);
    EXPECT_EQ(err, "WARNING: final message of alice not stored: no reachable Dazeza (use `live amend-signoff "
                   "alice`)\n");
  }
  // Nothing is queued, no live slice is written and no cursor is made: the final message is
  // dropped whole, not stored in part.
  EXPECT_TRUE(testing::pending_rows(dazeza()).empty());
  EXPECT_FALSE(fs::exists(live_file()));
  EXPECT_FALSE(fs::exists(cursor()));
}

TEST_F(SignoffTest, OnlyTheSelfsListenerIsEverStopped) {
  // The record names the listener of alice: it is ended.
  {
    // This listener answers as alice's, so the signoff ends it, and wait() sees it exit.
    testing::ListenerStandIn listener("alice", testing::Checker::ThisProcess);
    testing::write_perch(self_perch(), {.pid = listener.pid(), .state = PerchState::Live});
    // A queued inbox message that the signoff must remove.
    write_file(inbox_dir_at(self_perch()) / "1-1.msg", "queued");
    ::testing::internal::CaptureStderr();
    auto outcome = signoff_result(testing::agent_id("alice"), false, std::nullopt);
    // Stopping its own listener gives no output.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->has_psyche);
    EXPECT_TRUE(listener.wait().has_value());
    EXPECT_FALSE(fs::exists(ready_file_at(self_perch())));
    EXPECT_FALSE(fs::exists(inbox_dir_at(self_perch()) / "1-1.msg"));
  }
  // A pid that another process has (the listener of another perch): left
  // alone, with a warning.
  {
    // bob's listener has a live pid that does not answer as alice's listener.
    testing::ListenerStandIn other("bob", testing::Checker::ThisProcess);
    testing::write_perch(self_perch(), {.pid = other.pid(), .state = PerchState::Live});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(signoff_result(testing::agent_id("alice"), false, std::nullopt));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARNING: pid " + std::to_string(other.pid()) + " is not the listener of alice; not stopped\n");
    // The 200 ms wait times out, so bob's listener is still running.
    EXPECT_FALSE(other.wait(200ms).has_value());
    // The ready marker goes even though no process was stopped.
    EXPECT_FALSE(fs::exists(ready_file_at(self_perch())));
  }
  // Records that name no process: nothing is signalled, nothing said.
  for (const std::string& record :
       {std::string(R"("BUSY")"), std::string("0"), std::string("4294967295"), std::string("-1")}) {
    write_file(info_file_at(self_perch()), R"({"kiv_id":"alice","started":"t","mode":"listen","pid":)" + record +
                                               R"(,"session_id":"s","state":"live"})");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(signoff_result(testing::agent_id("alice"), false, std::nullopt));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << record;
  }
}

TEST_F(SignoffTest, AnIdThatIsNoAgentIdReachesNoPath) {
  // The signoff takes an agent id; the command checks the one it is given.
  static_assert(!std::is_invocable_v<decltype(&signoff_result), std::string_view, bool, std::string_view>);
  for (const std::string& id : {std::string(""), std::string("../x"), std::string("a b"), std::string(65, 'a')}) {
    auto r = home_.run({"live", "signoff", id, "1", "-m", "words"});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.err, "INVALID_ID:" + id + "\n");
  }
  // The folder x beside kivery is where "../x" would have led.
  EXPECT_FALSE(fs::exists(kivery_dir().value().parent_path() / "x"));
}

// The whole road through the binary: a real listener of the Self, the
// Dazeza's perch with its published session, and the Dazeza's own listener
// reading what arrived.
TEST(SignoffCommandTest, EndsTheListenerStoresBothSlicesAndSignalsTheDazeza) {
  testing::KivHome home;
  const fs::path repo = home.root() / "proj";
  testing::make_work_repo(repo);
  const fs::path kivery = home.home() / "kivery";
  const fs::path bob = kivery / "bob";
  const fs::path dazeza = bob / "nested" / "bob-psyche";
  {
    auto env = home.activate();
    // The Self's record names its project; the listener keeps that.
    testing::write_self_record("bob", repo);
    testing::write_perch(dazeza, {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
    ASSERT_TRUE(write_wrapper_state_at(testing::agent_id("bob"), testing::perch_id("bob-psyche"),
                                       {UUID, 1, 1700000000, false}));
  }
  // A real listener of bob runs in the background from the repository. The wait lasts until bob's
  // info file names its pid, so the signoff finds that listener.
  testing::BackgroundProcess listener(home.spec({"poll", "bob", "listen", "--live"}, {.cwd = repo}));
  ASSERT_TRUE(testing::wait_until([&] { return get_pid_from_info(bob) == listener.pid(); }));
  // A queued message and the has-messages flag, which the signoff must clear.
  write_file(bob / "inbox" / "7-7.msg", "queued");
  write_file(bob / ".has-messages", "");

  // A raw '<' and a literal "&amp;" check that each slice is stored as written, with no escaping
  // or decoding.
  const std::string message =
      "Closing notes\n<live-context>live: a < b\nsecond line</live-context>\n"
      "<project-context>project: done &amp; dusted</project-context>";
  auto r = home.run({"live", "signoff", "bob", "-m", message}, {.cwd = repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("(signoff; live=written, project=written)"));
  // The success line is wrapped in ANSI colour codes.
  EXPECT_THAT(r.err, EndsWith("\x1b[36m\u2714 SIGNOFF:bob\x1b[0m\n"));

  EXPECT_TRUE(listener.wait().has_value());
  for (const char* marker : {"ready", ".has-messages", "inbox/7-7.msg"}) EXPECT_FALSE(fs::exists(bob / marker)) << marker;
  const fs::path agent = home.home() / "psyches" / "tracked" / "agents" / "bob";
  const fs::path project = home.home() / "psyches" / "tracked" / "projects" / "proj";
  EXPECT_THAT(read_file(agent / "live_context.md"), HasSubstr("live: a < b\nsecond line"));
  EXPECT_THAT(read_file(project / "bob.md"), HasSubstr("project: done &amp; dusted"));
  EXPECT_EQ(git_ok(agent, {"log", "-1", "--format=%s"}), "signoff: bob live_context \u2014 Closing notes");
  EXPECT_EQ(git_ok(project, {"log", "-1", "--format=%s"}), "signoff: bob project_context \u2014 Closing notes");
  // Empty porcelain output means live_context.md was committed, not left changed.
  EXPECT_EQ(git_ok(agent, {"status", "--porcelain", "--", "live_context.md"}), "");
  const auto rows = parse_session_lines(read_file(agent / "sessions.log"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, UUID);
  EXPECT_EQ(rows[0].trigger, "signoff");

  // The Dazeza's own poll with --once prints what was queued for it.
  auto dazeza_poll = home.run({"poll", "bob-psyche", "listen", "--psyche", "--parent", "bob", "--once"}, {.cwd = repo});
  EXPECT_EQ(dazeza_poll.exit_code, 0) << dazeza_poll.err;
  // A single newline means the envelope arrived as one line.
  EXPECT_EQ(count_of(dazeza_poll.out, "\n"), 1u);
  EXPECT_THAT(dazeza_poll.out, StartsWith(OPENING));
  EXPECT_THAT(dazeza_poll.out, HasSubstr("FINAL COMMUNE:<br>Closing notes<br>&lt;live-context&gt;live: a &lt; b<br>"));
  // After the trailing newline is dropped, the body is cut as in the envelope test and unescapes
  // to the full message.
  const std::string line = dazeza_poll.out.substr(0, dazeza_poll.out.size() - 1);
  const std::string body = line.substr(line.find('>') + 1, line.size() - line.find('>') - 1 - 8);
  EXPECT_THAT(event_body_unescape(body), EndsWith("FINAL COMMUNE:\n" + message));
}

// A Self whose record names no folder has no project to store the project
// slice in: the signoff goes through and says what it could not keep.
TEST(SignoffCommandTest, AProjectSliceThatCannotBeStoredIsSaid) {
  // There is no Self record, so the Self has no project name.
  testing::KivHome home;
  const fs::path bob = home.home() / "kivery" / "bob";
  testing::write_perch(bob, {.pid = PidValue::text("BUSY"), .state = PerchState::Live});
  testing::write_perch(bob / "nested" / "bob-psyche", {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
  {
    auto env = home.activate();
    ASSERT_TRUE(write_wrapper_state_at(testing::agent_id("bob"), testing::perch_id("bob-psyche"),
                                       {UUID, 1, 1700000000, false}));
  }
  auto r = home.run({"live", "signoff", "bob", "-m",
                     "<live-context>kept</live-context>\n<project-context>lost</project-context>"},
                    {.cwd = home.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(signoff; live=written, project=skipped(no-project-name))"));
  // A red warning names the lost slice and its label, and the final line repeats that the project
  // slice was not stored.
  EXPECT_THAT(r.err, HasSubstr("\x1b[31m\u26a0 final message of bob: project slice not stored "
                               "(skipped(no-project-name))\x1b[0m\n"));
  EXPECT_THAT(r.err, EndsWith("\x1b[36m\u2714 SIGNOFF:bob (project slice not stored)\x1b[0m\n"));
  EXPECT_THAT(read_file(home.home() / "psyches" / "tracked" / "agents" / "bob" / "live_context.md"),
              HasSubstr("kept"));
}

TEST(SignoffWordsTest, UnstoredSlicesAreTheOnesTheMessageHeldAndLost) {
  using K = SliceWriteState;
  // written and skipped(no-slice) count as nothing lost. io-error and no-project-name are listed
  // with their slice name, live before project.
  EXPECT_TRUE(unstored_slices({K::written(), K::skipped_no_slice()}).empty());
  EXPECT_EQ(unstored_slices({K::io_error("disk full"), K::skipped_no_project_name()}),
            (std::vector<UnstoredSlice>{{"live", "io-error(disk full)"}, {"project", "skipped(no-project-name)"}}));
}

TEST(SignoffCommandTest, RefusesBadInputAndDoesNothing) {
  testing::KivHome home;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string long_id(65, 'a');
  const Row rows[] = {
      {{"live", "signoff", ""}, "INVALID_ID:\n"},
      {{"live", "signoff", "../x", "-m", "words"}, "INVALID_ID:../x\n"},
      {{"live", "signoff", "a b"}, "INVALID_ID:a b\n"},
      {{"live", "signoff", long_id}, "INVALID_ID:" + long_id + "\n"},
      {{"live", "signoff", "bob", "maybe", "-m", "words"},
       "kiv live signoff: HAS_PSYCHE must be 1, true, yes, psyche, 0, false or no\n"},
      {{"stash", "bob", "maybe"}, "kiv stash: HAS_PSYCHE must be 1, true, yes, psyche, 0, false or no\n"},
      {{"signoff", "../x"}, "INVALID_ID:../x\n"},
  };
  for (const Row& row : rows) {
    auto r = home.run(row.args);
    EXPECT_EQ(r.exit_code, 1) << row.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  // kivery is never created, so every refusal came before any perch work.
  EXPECT_FALSE(fs::exists(home.home() / "kivery"));
}

TEST(SignoffCommandTest, TheOlderCommandsSignOffWithoutAMessage) {
  testing::KivHome home;
  const fs::path perch = home.home() / "kivery" / "bob";
  for (const char* command : {"signoff", "stash"}) {
    // The perch is written again for each command, because each signoff removes ready.
    testing::write_perch(perch, {.pid = PidValue::text("BUSY"), .state = PerchState::Live});
    auto r = home.run({command, "bob", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "\x1b[36m\u2714 SIGNOFF:bob\x1b[0m\n");
    EXPECT_FALSE(fs::exists(perch / "ready")) << command;
    EXPECT_TRUE(fs::exists(perch / "info.json"));
  }
  // A blank message is no message: nothing is said about storing one.
  auto blank = home.run({"live", "signoff", "bob", "no", "-m", " \n\t"});
  EXPECT_EQ(blank.exit_code, 0);
  EXPECT_EQ(blank.err, "\x1b[36m\u2714 SIGNOFF:bob\x1b[0m\n");
}

}  // namespace
}  // namespace kiv
