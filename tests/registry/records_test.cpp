/*
 * Checks the typed JSON records InfoJson and TrackedAgentInfo, each with a to_json writer and a
 * parse reader that returns an optional. The writer puts known keys in a fixed order with no
 * spaces and leaves out absent optional keys, so a written record parses back equal. The reader
 * refuses wrong types, repeated known keys, pids that are negative, fractional, in exponent form
 * or above 4294967295, and values after the object. It skips unknown keys, even repeated ones, and
 * drops them on rewrite. Parameter tables pin single cases, and a seeded random run compares each
 * text with a copy that the plain reader gives up on.
 */
#include "registry/records.hpp"

#include <gmock/gmock.h>

#include <random>

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The six required keys laid out over lines with a space after each colon; the reader must take
// this layout whitespace as well as the compact form that to_json writes.
constexpr const char* SIX_REQUIRED =
    "{\n  \"kiv_id\": \"ada\",\n  \"started\": \"2026-01-01 00:00:00 PST\",\n"
    "  \"mode\": \"listen\",\n  \"pid\": 4242,\n  \"session_id\": \"s\",\n"
    "  \"state\": \"live\"\n}";

// A compact record holding the six required keys, with `extra` placed just before the closing
// brace; `extra` must begin with a comma, and with_members("") is the smallest record that reads.
std::string with_members(const std::string& extra) {
  return R"({"kiv_id":"ada","started":"t","mode":"listen","pid":1,"session_id":"s","state":"live")" +
         extra + "}";
}

TEST(InfoJsonTest, CreateLeavesOutAbsentKeysAndRoundTrips) {
  // The positional arguments run id, mode, pid, session id, state, parent pid, cwd, as the second
  // call's checks on parent_pid and cwd show; nullopt for the last two keeps their keys out of the
  // text.
  auto listener = InfoJson::create("ada", "listen", 4242, "sess", PerchState::Listener, std::nullopt,
                                   std::nullopt);
  std::string text = listener.to_json();
  EXPECT_THAT(text, Not(HasSubstr("cwd")));
  EXPECT_THAT(text, Not(HasSubstr("project_history")));
  EXPECT_EQ(InfoJson::parse(text), listener);

  auto live = InfoJson::create("ada", "listen", 4242, "sess", PerchState::Live, 4100,
                               std::string("C:/work/webshop"));
  text = live.to_json();
  EXPECT_THAT(text, HasSubstr(R"("cwd":"C:/work/webshop")"));
  EXPECT_THAT(text, HasSubstr(R"("parent_pid":4100)"));
  EXPECT_EQ(InfoJson::parse(text)->cwd, "C:/work/webshop");
}

// Every field is set, so the expected text fixes the full key order: the six required keys, then
// parent_pid, parent_id, agent_id, cwd and project_history.
TEST(InfoJsonTest, WritesKeysInRecordOrderCompact) {
  InfoJson info;
  info.kiv_id = "ada";
  info.started = "2026-01-01 00:00:00 PST";
  info.mode = "listen";
  // A text pid is written as a JSON string, not a number, so the record can carry a marker such as
  // BUSY in that slot.
  info.pid = PidValue::text("BUSY");
  info.session_id = "sess-7f3a";
  info.state = PerchState::Live;
  info.parent_pid = 4100;
  info.parent_id = "p";
  info.agent_id = "a";
  info.cwd = "C:/work/webshop";
  // Entry fields in the order name, branch, first_seen, last_seen, matching the object keys in the
  // expected text.
  info.project_history = {{"webshop", "main", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"}};
  EXPECT_EQ(info.to_json(),
            R"({"kiv_id":"ada","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
            R"("session_id":"sess-7f3a","state":"live","parent_pid":4100,"parent_id":"p",)"
            R"("agent_id":"a","cwd":"C:/work/webshop","project_history":[{"name":"webshop",)"
            R"("branch":"main","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})");
}

// Absent optional keys read back empty, and a missing project_history reads as an empty list
// rather than a refusal.
TEST(InfoJsonTest, ReadsSixRequiredKeysLaidOutOverLines) {
  auto info = InfoJson::parse(SIX_REQUIRED);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid.number(), 4242u);
  EXPECT_FALSE(info->parent_pid);
  EXPECT_FALSE(info->parent_id);
  EXPECT_FALSE(info->agent_id);
  EXPECT_FALSE(info->cwd);
  EXPECT_TRUE(info->project_history.empty());
}

// Non-ASCII bytes and slashes are written as they are, while the quote and the line feed take
// backslash escapes, and the read gives back the original bytes.
TEST(InfoJsonTest, NonAsciiAndSlashesAreWrittenRaw) {
  auto info = InfoJson::create("ada", "listen", 1, "s", PerchState::Live, std::nullopt,
                               std::string("/home/zoë/\"q\"\n"));
  EXPECT_THAT(info.to_json(), HasSubstr(R"("cwd":"/home/zoë/\"q\"\n")"));
  EXPECT_EQ(InfoJson::parse(info.to_json())->cwd, "/home/zoë/\"q\"\n");
}

struct ReadCase {
  const char* name;
  std::string text;
  bool reads;
  // Prints only the case name, so a failing parameter is labelled by it instead of by its text,
  // which may be long.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class InfoJsonReadTest : public ::testing::TestWithParam<ReadCase> {};

// Only acceptance is checked; the streamed text in the failure message shows which input broke.
TEST_P(InfoJsonReadTest, AcceptsOrRefuses) {
  EXPECT_EQ(InfoJson::parse(GetParam().text).has_value(), GetParam().reads) << GetParam().text;
}

// From these cases: pid is a whole non-negative integer up to 4294967295 or a string, never null;
// parent_pid may be null but follows the same number range; project_history must be a list of
// objects, each with name, branch, first_seen and last_seen; state must match in lower case;
// blanks around the object are allowed, but a second value after it is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoJsonReadTest,
    ::testing::Values(
        ReadCase{"history_object", with_members(R"(,"project_history":[{"name":"w","branch":"main","first_seen":"a","last_seen":"b"}])"), true},
        ReadCase{"history_bare_texts", with_members(R"(,"project_history":["w","x"])"), false},
        ReadCase{"history_entry_without_branch", with_members(R"(,"project_history":[{"name":"w","first_seen":"a","last_seen":"b"}])"), false},
        ReadCase{"history_null", with_members(R"(,"project_history":null)"), false},
        ReadCase{"parent_pid_null", with_members(R"(,"parent_pid":null)"), true},
        ReadCase{"parent_pid_text", with_members(R"(,"parent_pid":"12")"), false},
        ReadCase{"parent_pid_negative", with_members(R"(,"parent_pid":-1)"), false},
        ReadCase{"parent_pid_too_big", with_members(R"(,"parent_pid":4294967296)"), false},
        ReadCase{"unknown_key_skipped", with_members(R"(,"zzz":{"deep":[1,2]})"), true},
        ReadCase{"unknown_key_twice", with_members(R"(,"zzz":1,"zzz":2)"), true},
        ReadCase{"known_key_twice", with_members(R"(,"mode":"listen")"), false},
        ReadCase{"state_wrong_case", R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":"Live"})", false},
        ReadCase{"state_capsule", R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":"capsule"})", true},
        ReadCase{"pid_negative", R"({"kiv_id":"a","started":"t","mode":"m","pid":-1,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_fraction", R"({"kiv_id":"a","started":"t","mode":"m","pid":1.5,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_exponent", R"({"kiv_id":"a","started":"t","mode":"m","pid":1e3,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_too_big", R"({"kiv_id":"a","started":"t","mode":"m","pid":4294967296,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_max", R"({"kiv_id":"a","started":"t","mode":"m","pid":4294967295,"session_id":"s","state":"live"})", true},
        ReadCase{"pid_null", R"({"kiv_id":"a","started":"t","mode":"m","pid":null,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_busy", R"({"kiv_id":"a","started":"t","mode":"m","pid":"BUSY","session_id":"s","state":"live"})", true},
        ReadCase{"missing_session_id", R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"state":"live"})", false},
        ReadCase{"number_for_text", R"({"kiv_id":5,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})", false},
        ReadCase{"empty", "", false},
        ReadCase{"not_json", "{not valid json", false},
        ReadCase{"array", "[]", false},
        ReadCase{"two_values", with_members("") + " {}", false},
        ReadCase{"surrounding_blanks", "  \n" + with_members("") + "\n ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Values a hand-edited or foreign record may hold that the typed reader must
// refuse rather than coerce.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, InfoJsonReadTest,
    ::testing::Values(
        ReadCase{"history_item_known_key_twice", with_members(R"(,"project_history":[{"name":"w","branch":"main","branch":"dev","first_seen":"a","last_seen":"b"}])"), false},
        ReadCase{"history_item_name_twice", with_members(R"(,"project_history":[{"name":"w","name":"w","branch":"","first_seen":"a","last_seen":"b"}])"), false},
        ReadCase{"history_item_unknown_key_twice", with_members(R"(,"project_history":[{"name":"w","branch":"","first_seen":"a","last_seen":"b","x":1,"x":2}])"), true},
        ReadCase{"history_key_twice", with_members(R"(,"project_history":[],"project_history":[])"), false},
        ReadCase{"history_item_number_branch", with_members(R"(,"project_history":[{"name":"w","branch":1,"first_seen":"a","last_seen":"b"}])"), false},
        ReadCase{"pid_true", R"({"kiv_id":"a","started":"t","mode":"m","pid":true,"session_id":"s","state":"live"})", false},
        ReadCase{"pid_object", R"({"kiv_id":"a","started":"t","mode":"m","pid":{"n":1},"session_id":"s","state":"live"})", false},
        ReadCase{"pid_list", R"({"kiv_id":"a","started":"t","mode":"m","pid":[1],"session_id":"s","state":"live"})", false},
        ReadCase{"pid_twice", R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"pid":1,"session_id":"s","state":"live"})", false},
        ReadCase{"parent_pid_exponent", with_members(R"(,"parent_pid":1e2)"), false},
        ReadCase{"parent_pid_whole_fraction", with_members(R"(,"parent_pid":100.0)"), false},
        ReadCase{"parent_pid_beyond_64_bits", with_members(R"(,"parent_pid":18446744073709551616)"), false},
        ReadCase{"parent_pid_64_bit_max", with_members(R"(,"parent_pid":18446744073709551615)"), false},
        ReadCase{"parent_pid_bool", with_members(R"(,"parent_pid":false)"), false},
        ReadCase{"cwd_null", with_members(R"(,"cwd":null)"), true},
        ReadCase{"cwd_number", with_members(R"(,"cwd":5)"), false},
        ReadCase{"cwd_bool", with_members(R"(,"cwd":true)"), false},
        ReadCase{"cwd_object", with_members(R"(,"cwd":{"path":"/w"})"), false},
        ReadCase{"cwd_list", with_members(R"(,"cwd":["/w"])"), false},
        ReadCase{"cwd_twice", with_members(R"(,"cwd":"/w","cwd":"/w")"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A record text that the plain reader gives up on (a key with an escape,
// unknown to the record) but that reads as `text` does.
std::string read_by_the_library(const std::string& text) {
  // Drops the text's opening brace and puts the escaped key in front, so `text` must begin with
  // '{' and the members that follow stay as they were; the decoded key is skipped like any unknown
  // one.
  return "{\"x\\u0041\":0," + text.substr(1);
}

// A differential check over 4000 generated texts: for each one, the plain reading must equal the
// reading of the same members behind the escaped key, in acceptance and in the record read.
TEST(InfoJsonTest, PlainTextsReadAsTheirParsedValues) {
  // Each key with forms the record takes and forms it refuses; a text takes
  // some of them in any order, at times twice.
  const std::vector<std::vector<std::string>> forms = {
      {R"("kiv_id":"ada")", R"("kiv_id":7)", R"("kiv_id":null)"},
      {R"("started":"2026-01-01 09:00:00 PT")", R"("started":[])"},
      {R"("mode":"listen")", R"("mode":true)"},
      {R"("pid":4242)", R"("pid":"BUSY")", R"("pid":-1)", R"("pid":-0)", R"("pid":4294967296)", R"("pid":null)",
       R"("pid":{})"},
      {R"("session_id":"0f8c1b52-6d3e-4f7a-9c1e-2b5d8a7e4c10")", R"("session_id":"")"},
      {R"("state":"listener")", R"("state":"psyche")", R"("state":"Live")", R"("state":1)"},
      {R"("parent_pid":17)", R"("parent_pid":null)", R"("parent_pid":"17")", R"("parent_pid":-3)"},
      {R"("parent_id":"ada")", R"("parent_id":null)", R"("parent_id":false)"},
      {R"("agent_id":"ada")", R"("cwd":"/w/shop")", R"("cwd":null)", R"("cwd":0)"},
      {R"("project_history":[{"name":"shop","branch":"main","first_seen":"a","last_seen":"b"}])",
       R"("project_history":[])", R"("project_history":null)", R"("project_history":[{"name":"shop"}])",
       R"("project_history":"shop")"},
      {R"("extra":{"deep":[1,{"a":null}]})", R"("extra":"x")", R"("extra":123456789012345678)"},
  };
  // A fixed seed, so a failing text comes back the same on every run.
  std::mt19937 random(20261213);
  int taken = 0;
  for (int n = 0; n < 4000; ++n) {
    std::vector<std::string> members;
    for (const auto& key_forms : forms) {
      // Most texts hold the first form of every key, so that many read.
      const auto pick = random() % 8;
      // Of eight picks, 0 leaves the key out, 1 to 5 take its first form and 6 or 7 take a random
      // form, so the first form comes up at least five times in eight.
      if (pick == 0) continue;
      members.push_back(pick < 6 ? key_forms[0] : key_forms[random() % key_forms.size()]);
      // About one key in 40 gets a second member, drawn from any of its forms, to reach the
      // repeated-key rules on both paths.
      if (random() % 40 == 0) members.push_back(key_forms[random() % key_forms.size()]);
    }
    // Shuffled so that member order is no longer the record order the writer uses.
    std::shuffle(members.begin(), members.end(), random);
    std::string text = "{";
    // The first member has no separator; later ones get "," or ", " at random, to vary the blanks
    // between members.
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? (random() % 2 ? ", " : ",") : "") + members[i];
    // The closing brace comes alone or with blanks on both sides.
    text += random() % 2 ? "}" : " } ";
    const auto plain = InfoJson::parse(text);
    // Both readings must refuse, or both must read to equal records.
    EXPECT_EQ(plain, InfoJson::parse(read_by_the_library(text))) << text;
    if (plain) ++taken;
  }
  EXPECT_GT(taken, 400);  // not a comparison of refusals alone
  // Texts that are no record object read as nothing either way.
  for (std::string text : {"[]", "{", "{}", R"({"kiv_id":"ada"} x)", R"({"kiv_id":"ada",})", "null"})
    EXPECT_EQ(InfoJson::parse(text), std::nullopt) << text;
}

// A pid read from a JSON string stays text even when it holds only digits: number() is empty and
// the rewrite keeps the quotes.
TEST(InfoJsonTest, PidFormsSurviveARoundTrip) {
  auto busy = InfoJson::parse(R"({"kiv_id":"a","started":"t","mode":"m","pid":"BUSY","session_id":"s","state":"live"})");
  ASSERT_TRUE(busy);
  ASSERT_NE(busy->pid.text(), nullptr);
  EXPECT_EQ(*busy->pid.text(), "BUSY");
  EXPECT_THAT(busy->to_json(), HasSubstr(R"("pid":"BUSY")"));

  auto digits = InfoJson::parse(R"({"kiv_id":"a","started":"t","mode":"m","pid":"1234","session_id":"s","state":"live"})");
  ASSERT_TRUE(digits);
  EXPECT_FALSE(digits->pid.number());
  EXPECT_THAT(digits->to_json(), HasSubstr(R"("pid":"1234")"));
}

// The unknown key vanishes on rewrite, and the state that came first moves to its record place:
// to_json emits only known keys, in record order, and keeps the state value capsule.
TEST(InfoJsonTest, UnknownKeysDropOutOnRewrite) {
  auto info = InfoJson::parse(R"({"zzz":1,"state":"capsule","kiv_id":"a","started":"t","mode":"m","pid":1,"session_id":"s"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_json(),
            R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":"capsule"})");
}

// A default record still writes five keys, with empty texts and empty lists, and leaves
// last_project_name out.
TEST(TrackedAgentInfoTest, DefaultWritesEmptyTextsAndLists) {
  EXPECT_EQ(TrackedAgentInfo{}.to_json(),
            R"({"agent_id":"","last_started":"","last_machine_name":"","machine_history":[],"project_history":[]})");
}

TEST(TrackedAgentInfoTest, FullRecordOrderAndRoundTrip) {
  TrackedAgentInfo info;
  info.agent_id = "ada";
  info.last_started = "2026-05-21T08:00:00Z";
  info.last_machine_name = "build-pc";
  info.last_project_name = "webshop";
  info.machine_history = {{"build-pc", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"}};
  info.project_history = {{"webshop", "main", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"}};
  std::string text = info.to_json();
  // The offset of the quoted key in the text, used to check the writing order pair by pair.
  auto pos = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
  EXPECT_LT(pos("agent_id"), pos("last_started"));
  EXPECT_LT(pos("last_started"), pos("last_machine_name"));
  EXPECT_LT(pos("last_machine_name"), pos("last_project_name"));
  EXPECT_LT(pos("last_project_name"), pos("machine_history"));
  EXPECT_LT(pos("machine_history"), pos("project_history"));
  EXPECT_EQ(TrackedAgentInfo::parse(text), info);
}

// Keys may come in any order, and a null last_project_name reads as absent; a missing
// last_started, a history entry that is a bare text, or a null history list is refused.
TEST(TrackedAgentInfoTest, ReadsUpkeepOrderWithNullProjectName) {
  auto info = TrackedAgentInfo::parse(
      R"({"agent_id":"ada","last_started":"","last_machine_name":"m","machine_history":[],"project_history":[],"last_project_name":null})");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->last_project_name);
  EXPECT_FALSE(TrackedAgentInfo::parse(R"({"agent_id":"ada","last_machine_name":"m"})"));
  EXPECT_FALSE(TrackedAgentInfo::parse(
      R"({"agent_id":"a","last_started":"","last_machine_name":"m","project_history":["w"]})"));
  EXPECT_FALSE(TrackedAgentInfo::parse(
      R"({"agent_id":"a","last_started":"","last_machine_name":"m","machine_history":null})"));
}

// Each row changes one thing in an otherwise readable record; rows without history keys still
// read, so both history lists are optional on input.
TEST(TrackedAgentInfoTest, RefusesRepeatedKnownKeysAndWrongValues) {
  const std::string head = R"({"agent_id":"ada","last_started":"t","last_machine_name":"m")";
  const std::string machine = R"({"name":"pc","first_seen":"a","last_seen":"b"})";
  const std::string project = R"({"name":"w","branch":"","first_seen":"a","last_seen":"b"})";
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  const Row rows[] = {
      {"plain", head + R"(,"machine_history":[)" + machine + R"(],"project_history":[)" + project + "]}", true},
      {"unknown_key_twice", head + R"(,"x":1,"x":2})", true},
      {"agent_id_twice", head + R"(,"agent_id":"ada"})", false},
      {"last_project_name_twice", head + R"(,"last_project_name":"w","last_project_name":"w"})", false},
      {"machine_history_twice", head + R"(,"machine_history":[],"machine_history":[]})", false},
      {"machine_item_name_twice", head + R"(,"machine_history":[{"name":"pc","name":"pc","first_seen":"a","last_seen":"b"}]})", false},
      {"project_item_branch_twice", head + R"(,"project_history":[{"name":"w","branch":"","branch":"","first_seen":"a","last_seen":"b"}]})", false},
      {"project_item_without_branch", head + R"(,"project_history":[{"name":"w","first_seen":"a","last_seen":"b"}]})", false},
      {"machine_item_number_stamp", head + R"(,"machine_history":[{"name":"pc","first_seen":1,"last_seen":"b"}]})", false},
      {"last_project_name_number", head + R"(,"last_project_name":5})", false},
      {"last_started_missing", R"({"agent_id":"ada","last_machine_name":"m"})", false},
  };
  // The row name in the failure message tells which case parsed the wrong way.
  for (const Row& row : rows)
    EXPECT_EQ(TrackedAgentInfo::parse(row.text).has_value(), row.reads) << row.name;
}

}  // namespace
}  // namespace kiv
