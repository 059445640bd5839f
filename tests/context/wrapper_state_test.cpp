/*
 * Tests the handoff record a wrapper leaves as wrapper-state.json in a psyche's perch folder. A
 * write produces a two-space-indented text and leaves no .tmp file behind. Plain reads leave the
 * file in place, load_and_delete consumes it once, and parse accepts only exact field types and
 * ranges. The fixture builds two candidate locations for the same psyche, the nested one under its
 * agent and a flat one, and the resolver chooses between them by modification time. The retrying
 * readers poll until a record with a non-empty session_uuid appears, the attempts run out, or a
 * give-up test ends the wait.
 */
#include "context/wrapper_state.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using ::testing::MatchesRegex;

// Shared record with a non-empty session_uuid, so the retrying readers accept it, and pulse_psyche
// true, so a round trip shows that key as true.
const WrapperHandoffState RECORD{"0f8fad5b-d9cb-469f-a165-70867728950e", 3, 1700000000, true};

class WrapperStateTest : public testing::StoreTest {
 protected:
  const AgentId alice_ = testing::agent_id("alice");
  // The psyche id is derived from alice_, which is what lets the nested path be built under
  // alice's own perch.
  const PerchId alice_psyche_ = psyche_id_of(alice_);
  // Nested location of the record; the first test shows the write creates this folder when it does
  // not yet exist.
  fs::path nested() { return nested_perch_dir(alice_, alice_psyche_).value() / "wrapper-state.json"; }
  // Flat location for the same psyche, built from the plain name alice-psyche; the resolver
  // returns it when the nested copy is absent or older.
  fs::path flat() { return perch_dir(testing::id_name("alice-psyche")).value() / "wrapper-state.json"; }
};

// Writes through the id-only overload, then checks that both path functions agree on the nested
// file, that the text has a fixed key order and no trailing newline, and that no sibling .tmp file
// remains.
TEST_F(WrapperStateTest, IsWrittenPrettyAndConsumedOnce) {
  ASSERT_TRUE(write_wrapper_state(alice_psyche_, RECORD));
  // Made in the nested perch folder, which did not exist.
  EXPECT_EQ(wrapper_state_path(alice_psyche_).value(), nested());
  EXPECT_EQ(wrapper_state_path_at(alice_, alice_psyche_).value(), nested());
  EXPECT_NE(nested(), flat());
  EXPECT_EQ(read_file(nested()),
            "{\n  \"session_uuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"gen\": 3,\n"
            "  \"last_fresh_launch_epoch\": 1700000000,\n  \"pulse_psyche\": true\n}");
  EXPECT_FALSE(fs::exists(nested().string() + ".tmp"));
  EXPECT_EQ(read_wrapper_state(alice_psyche_), RECORD);
  EXPECT_EQ(read_wrapper_state(alice_psyche_), RECORD);  // reading leaves it
  // The first consume returns the record and deletes the file; a second consume finds nothing and
  // yields nullopt instead of failing.
  EXPECT_EQ(load_and_delete(nested()), RECORD);
  EXPECT_FALSE(fs::exists(nested()));
  EXPECT_EQ(load_and_delete(nested()), std::nullopt);
  EXPECT_FALSE(fs::exists(nested()));
  // A perch that never got a record reads as nullopt.
  EXPECT_EQ(read_wrapper_state(testing::perch_id("bob-psyche")), std::nullopt);

  // Writing again through the agent-qualified overload replaces the existing record; the new text
  // ends with the closing brace and no newline.
  WrapperHandoffState off = RECORD;
  off.pulse_psyche = false;
  ASSERT_TRUE(write_wrapper_state_at(alice_, alice_psyche_, off));
  EXPECT_THAT(read_file(nested()), ::testing::EndsWith("\"pulse_psyche\": false\n}"));
  // With only the nested copy present, the resolver returns it.
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), nested());
}

TEST_F(WrapperStateTest, ReadsStrictlyAsToContent) {
  const std::string uuid = R"("session_uuid": "u")";
  struct Row {
    const char* name;
    std::string text;
    std::optional<WrapperHandoffState> record;
  };
  // Each row pairs a text with the record it must parse to, or nullopt when it must be refused.
  // Accepted: any whitespace and key order, a missing pulse_psyche read as false, an empty uuid, a
  // repeated unknown key, and a 3- or 4-element array in field order. Refused: a repeated known
  // key, a missing required field, a wrong type, trailing text and invalid UTF-8. Ranges: gen
  // 4294967295 passes but 4294967296, -1 and 1.5 fail, so gen is a 32-bit unsigned integer; the
  // epoch takes -5 but refuses 9223372036854775808, one past the signed 64-bit maximum.
  const Row rows[] = {
      {"no_pulse_key", "{\n  " + uuid + ",\n  \"gen\": 1,\n  \"last_fresh_launch_epoch\": 1700000000\n}",
       WrapperHandoffState{"u", 1, 1700000000, false}},
      {"any_layout", "\t{" + uuid + R"(,"last_fresh_launch_epoch":-5,"gen":4294967295,"pulse_psyche":true} )",
       WrapperHandoffState{"u", 4294967295u, -5, true}},
      {"empty_uuid", R"({"session_uuid":"","gen":0,"last_fresh_launch_epoch":0})", WrapperHandoffState{"", 0, 0, false}},
      {"unknown_key_twice", "{" + uuid + R"(,"gen":1,"last_fresh_launch_epoch":2,"x":1,"x":2})",
       WrapperHandoffState{"u", 1, 2, false}},
      {"array", R"(["u",1,2])", WrapperHandoffState{"u", 1, 2, false}},
      {"array_four", R"(["u",1,2,true])", WrapperHandoffState{"u", 1, 2, true}},
      {"array_short", R"(["u",1])", std::nullopt},
      {"array_long", R"(["u",1,2,true,5])", std::nullopt},
      {"known_key_twice", "{" + uuid + R"(,"gen":1,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
      {"no_gen", "{" + uuid + R"(,"last_fresh_launch_epoch":2})", std::nullopt},
      {"no_epoch", "{" + uuid + R"(,"gen":1})", std::nullopt},
      {"no_uuid", R"({"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
      {"gen_negative", "{" + uuid + R"(,"gen":-1,"last_fresh_launch_epoch":2})", std::nullopt},
      {"gen_too_big", "{" + uuid + R"(,"gen":4294967296,"last_fresh_launch_epoch":2})", std::nullopt},
      {"gen_fraction", "{" + uuid + R"(,"gen":1.5,"last_fresh_launch_epoch":2})", std::nullopt},
      {"gen_null", "{" + uuid + R"(,"gen":null,"last_fresh_launch_epoch":2})", std::nullopt},
      {"epoch_too_big", "{" + uuid + R"(,"gen":1,"last_fresh_launch_epoch":9223372036854775808})", std::nullopt},
      {"uuid_number", R"({"session_uuid":7,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
      {"pulse_null", "{" + uuid + R"(,"gen":1,"last_fresh_launch_epoch":2,"pulse_psyche":null})", std::nullopt},
      {"pulse_text", "{" + uuid + R"(,"gen":1,"last_fresh_launch_epoch":2,"pulse_psyche":"true"})", std::nullopt},
      {"trailing", "{" + uuid + R"(,"gen":1,"last_fresh_launch_epoch":2} x)", std::nullopt},
      {"not_json", "session_uuid=u", std::nullopt},
      {"number", "7", std::nullopt},
      {"not_utf8", "{\"session_uuid\":\"\xff\",\"gen\":1,\"last_fresh_launch_epoch\":2}", std::nullopt},
  };
  // The row name is streamed into the failure message so that a mismatch names its case.
  for (const Row& row : rows) EXPECT_EQ(WrapperHandoffState::parse(row.text), row.record) << row.name;
  // Whatever reads is written back as the same record.
  for (const Row& row : rows) {
    // Only accepted rows take part in the round trip; this includes the array forms, which must
    // come back equal from the object text to_json writes.
    if (!row.record) continue;
    EXPECT_EQ(WrapperHandoffState::parse(row.record->to_json()), row.record) << row.name;
  }
}

// An unparsable file: the plain reader returns nullopt and leaves the file, while load_and_delete
// also returns nullopt but removes it, so the next consumer does not meet the same bad file.
TEST_F(WrapperStateTest, AMalformedFileIsLeftByReadersAndConsumedByTheSuccessor) {
  write_file(nested(), "not json");
  EXPECT_EQ(read_wrapper_state(alice_psyche_), std::nullopt);
  EXPECT_TRUE(fs::exists(nested()));
  EXPECT_EQ(load_and_delete(nested()), std::nullopt);
  EXPECT_FALSE(fs::exists(nested()));
}

TEST_F(WrapperStateTest, TheNewerOfTheNestedAndTheFlatCopyIsRead) {
  write_file(flat(), RECORD.to_json());
  // With only the flat copy present it is chosen; consuming it here clears it before the timed
  // phase.
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), flat());
  EXPECT_EQ(load_and_delete(wrapper_state_path_resolved(alice_, alice_psyche_).value()), RECORD);

  write_file(flat(), RECORD.to_json());
  write_file(nested(), RECORD.to_json());
  // Both times are set from one clock reading, so the comparison does not depend on how quickly
  // the writes ran.
  const auto when = fs::file_time_type::clock::now();
  fs::last_write_time(flat(), when);
  fs::last_write_time(nested(), when);
  // On equal times the nested copy wins.
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), nested());
  fs::last_write_time(flat(), when + std::chrono::seconds(1));
  // Flat one second newer wins; nested made two seconds newer then wins again.
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), flat());
  fs::last_write_time(nested(), when + std::chrono::seconds(2));
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), nested());
  fs::remove(flat());
  fs::remove(nested());
  // With neither copy present the resolver still returns a path, the flat one, rather than an
  // error.
  EXPECT_EQ(wrapper_state_path_resolved(alice_, alice_psyche_).value(), flat());
}

// A record whose session_uuid is empty counts as not yet published, so the retrying reader keeps
// waiting and finally gives up.
TEST_F(WrapperStateTest, TheRetryingReaderWaitsForASessionUuid) {
  WrapperHandoffState unpublished = RECORD;
  unpublished.session_uuid.clear();
  ASSERT_TRUE(write_wrapper_state_at(alice_, alice_psyche_, unpublished));
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // The warning's figure follows the attempt count: 3 attempts report 750ms and 0 attempts report
  // 0ms, which is 250ms per attempt; the elapsed check asks only for at least 500ms.
  EXPECT_EQ(read_wrapper_state_with_attempts(alice_, alice_psyche_, "boot", 3), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for alice after 750ms (boot); skipping row\n");

  ::testing::internal::CaptureStderr();
  // Zero attempts return at once with the same warning.
  EXPECT_EQ(read_wrapper_state_with_attempts(alice_, alice_psyche_, "signoff", 0), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for alice after 0ms (signoff); skipping "
            "row\n");

  ASSERT_TRUE(write_wrapper_state_at(alice_, alice_psyche_, RECORD));
  ::testing::internal::CaptureStderr();
  // Once a published record is present, it is returned and stderr gets a timing line, not a
  // warning.
  EXPECT_EQ(read_wrapper_state_with_attempts(alice_, alice_psyche_, "signoff", 2), RECORD);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex("wrapper-state read: [0-9]+ms \\(signoff\\)\n"));
}

TEST_F(WrapperStateTest, AGiveUpTestEndsTheWaitSilently) {
  int asked = 0;
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // The give-up test answers true on its second call, and that ends the wait.
  EXPECT_EQ(read_wrapper_state_with_retry(alice_, alice_psyche_, "boot", [&] { return ++asked == 2; }), std::nullopt);
  // Ended at the second test, not after the whole 20 s of reads.
  EXPECT_LT(std::chrono::steady_clock::now() - started, WRAPPER_STATE_READ_ATTEMPTS * WRAPPER_STATE_RETRY_PAUSE / 2);
  EXPECT_EQ(asked, 2);
  // Ending through the give-up test writes nothing to stderr, unlike running out of attempts.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A session published before the writer went is still taken.
  ASSERT_TRUE(write_wrapper_state_at(alice_, alice_psyche_, RECORD));
  ::testing::internal::CaptureStderr();
  // Even a test that gives up at once does not hide a record already present: a read happens
  // before the wait can end.
  EXPECT_EQ(read_wrapper_state_with_retry(alice_, alice_psyche_, "boot", [] { return true; }), RECORD);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex("wrapper-state read: [0-9]+ms \\(boot\\)\n"));
}

TEST_F(WrapperStateTest, AnIdThatIsNoPerchIdNamesNoFile) {
  // The file's places are named by checked ids only; the checks that make
  // them refuse each of these.
  static_assert(!std::is_invocable_v<decltype(&wrapper_state_path), std::string_view>);
  static_assert(!std::is_invocable_v<decltype(&write_wrapper_state), std::string_view, const WrapperHandoffState&>);
  static_assert(!std::is_invocable_v<decltype(&write_wrapper_state_at), std::string_view, const PerchId&,
                                     const WrapperHandoffState&>);
  static_assert(!std::is_invocable_v<decltype(&read_wrapper_state), std::string_view>);
  // Path-escaping, empty and slash-bearing strings are refused by both validators.
  for (const char* id : {"../x", "", "a/b"}) {
    EXPECT_FALSE(validate_perch_id(id)) << id;
    EXPECT_FALSE(validate_agent_id(id)) << id;
  }
  // ../x from inside the kivery folder would land beside it, so nothing named x may appear there,
  // and the kivery folder itself must stay empty.
  EXPECT_FALSE(fs::exists(kivery_dir().value().parent_path() / "x"));
  EXPECT_TRUE(fs::is_empty(kivery_dir().value()));
}

}  // namespace
}  // namespace kiv
