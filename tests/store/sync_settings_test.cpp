#include "store/sync_settings.hpp"

#include <gmock/gmock.h>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* DEFAULT_FILE = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

class SyncSettingsTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  void put(const std::string& text) { write_file(sync_settings_path().value(), text); }
  std::string file() { return read_file(sync_settings_path().value()); }
};

TEST_F(SyncSettingsTest, DefaultWithoutFileAndExactDefaultText) {
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  EXPECT_FALSE(std::filesystem::exists(sync_settings_path().value()));
  ASSERT_TRUE(write_sync_settings(SyncSettings{}));
  EXPECT_EQ(file(), DEFAULT_FILE);
}

TEST_F(SyncSettingsTest, RoundTripOfEveryField) {
  SyncSettings s;
  s.state = SyncState::Failing;
  s.remote_url = "git@example.invalid:me/ctx.git";
  s.last_prompted_ts = "2026-01-01T00:00:00Z";
  s.remind_after_ts = "";
  s.acked_ts = "2026-01-02T00:00:00Z";
  s.consecutive_failures = 2;
  s.recovered_aborts = 4294967295u;
  s.last_failure_ts = "2026-01-03T00:00:00Z";
  s.last_failure_reason = "remote-404";
  s.next_retry_after_ts = "2026-01-04T00:00:00Z";
  ASSERT_TRUE(write_sync_settings(s));
  EXPECT_EQ(read_sync_settings(), s);
}

TEST_F(SyncSettingsTest, OtherToolsKeysSurviveInPlace) {
  put(R"({ "other_tool": { "foo": "bar" }, "sync": { "state": "declined" }, "zzz": [1, {}] })");
  EXPECT_EQ(read_sync_settings().state, SyncState::Declined);
  SyncSettings s;
  s.state = SyncState::Enabled;
  ASSERT_TRUE(write_sync_settings(s));
  std::string text = file();
  EXPECT_LT(text.find("\"other_tool\""), text.find("\"sync\""));
  EXPECT_LT(text.find("\"sync\""), text.find("\"zzz\""));
  EXPECT_THAT(text, HasSubstr("\"foo\": \"bar\""));
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);

  put(R"({ "other_tool": {} })");
  ASSERT_TRUE(write_sync_settings(s));
  EXPECT_LT(file().find("\"other_tool\""), file().find("\"sync\""));
}

TEST_F(SyncSettingsTest, ReadsTable) {
  struct Row {
    const char* name;
    std::string sync;
    std::optional<SyncState> state;  // absent: the whole record is the default
  };
  const Row rows[] = {
      {"unset", R"({"state":"unset"})", SyncState::Unset},
      {"enabled", R"({"state":"enabled"})", SyncState::Enabled},
      {"declined", R"({"state":"declined"})", SyncState::Declined},
      {"remind_later", R"({"state":"remind-later"})", SyncState::RemindLater},
      {"failing", R"({"state":"failing","consecutive_failures":3})", SyncState::Failing},
      {"wrong_case", R"({"state":"Enabled","consecutive_failures":3})", std::nullopt},
      {"underscore", R"({"state":"remind_later"})", std::nullopt},
      {"null_state", R"({"state":null})", std::nullopt},
      {"negative", R"({"state":"enabled","consecutive_failures":-1})", std::nullopt},
      {"too_big", R"({"state":"enabled","consecutive_failures":4294967296})", std::nullopt},
      {"fraction", R"({"state":"enabled","consecutive_failures":2.5})", std::nullopt},
      {"quoted", R"({"state":"enabled","consecutive_failures":"3"})", std::nullopt},
      {"null_counter", R"({"state":"enabled","consecutive_failures":null})", std::nullopt},
      {"number_url", R"({"state":"enabled","remote_url":5})", std::nullopt},
      {"later_dup_wins", R"({"state":"declined","state":"enabled"})", SyncState::Enabled},
      {"not_object", R"("enabled")", std::nullopt},
  };
  for (const Row& row : rows) {
    put(R"({"sync":)" + row.sync + "}");
    SyncSettings got = read_sync_settings();
    if (row.state) {
      EXPECT_EQ(got.state, *row.state) << row.name;
    } else {
      EXPECT_EQ(got, SyncSettings{}) << row.name;
    }
  }
  put(R"({"sync":{"state":"enabled","remote_url":"u","consecutive_failures":3,"mystery":1}})");
  SyncSettings partial = read_sync_settings();
  EXPECT_EQ(partial.remote_url, "u");
  EXPECT_EQ(partial.consecutive_failures, 3u);
  EXPECT_EQ(partial.recovered_aborts, 0u);
  EXPECT_FALSE(partial.acked_ts);
  ASSERT_TRUE(write_sync_settings(partial));
  EXPECT_THAT(file(), ::testing::Not(HasSubstr("mystery")));
}

TEST_F(SyncSettingsTest, UnusableFilesReadAsDefaultAndAreReplacedOnWrite) {
  for (const char* text : {"not json", "[1,2]", "\"text\"", "42", "\xff\xfe{}"}) {
    put(text);
    EXPECT_EQ(read_sync_settings(), SyncSettings{}) << text;
    ASSERT_TRUE(write_sync_settings(SyncSettings{}));
    EXPECT_EQ(file(), DEFAULT_FILE) << text;
  }
  put(R"({"sync":{"state":"declined"},"a":1,"sync":{"state":"enabled"}})");
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);
  ASSERT_TRUE(write_sync_settings(read_sync_settings()));
  EXPECT_EQ(file().find("\"sync\""), file().rfind("\"sync\""));
  EXPECT_LT(file().find("\"sync\""), file().find("\"a\""));
}

TEST_F(SyncSettingsTest, AFileThatGivesNoRecordSaysWhy) {
  EXPECT_EQ(sync_settings_unreadable(), std::nullopt);  // no file: no record yet
  struct Case {
    std::string text;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"other":1,"sync":{"state":"declined"}})", std::nullopt},
      {"[1,2]", "not a JSON object"},
      {"\xff\xfe{}", "not UTF-8"},
      {"{\"d\":" + std::string(3000, '[') + std::string(3000, ']') + "}", "nested deeper than 64 levels"},
      {R"({"sync":{"state":"bogus"}})", "its \"sync\" record does not read"},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(sync_settings_unreadable(), c.why) << c.text.substr(0, 40);
  }
  put("not json");
  EXPECT_THAT(sync_settings_unreadable(), ::testing::Optional(HasSubstr("parse error")));
}

// Another tool's value that nests within the bound but would swell many
// times over in the pretty form: the rewrite keeps it, compact.
TEST_F(SyncSettingsTest, ARewriteNeverSwellsTheFile) {
  std::string swelling = "[";
  for (int i = 0; i < 100; ++i) swelling += (i ? "," : "") + std::string(60, '[') + std::string(60, ']');
  swelling += "]";
  const std::string text = R"({"other":)" + swelling + R"(,"sync":{"state":"declined"}})";
  put(text);
  SyncSettings s;
  s.state = SyncState::Enabled;
  ASSERT_TRUE(write_sync_settings(s));
  EXPECT_LE(file().size(), 8 * text.size() + 4096);
  auto root = json::parse(file());
  ASSERT_TRUE(root);
  EXPECT_EQ(json::dump_compact(*json::find(*root, "other")), swelling);
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);
}

TEST_F(SyncSettingsTest, FolderInPlaceOfTheFile) {
  std::filesystem::create_directories(sync_settings_path().value() / "x");
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  EXPECT_FALSE(write_sync_settings(SyncSettings{}));
}

// The record a racing writer stores in a round: never the default one.
SyncSettings racing_record(int writer, int round) {
  SyncSettings s;
  s.state = round % 2 == 0 ? SyncState::Enabled : SyncState::Declined;
  s.remote_url = "writer " + std::to_string(writer);
  s.consecutive_failures = static_cast<std::uint32_t>(round);
  s.last_failure_reason = std::string(4000, static_cast<char>('a' + writer));  // a file of many pages
  return s;
}

// args: writer number, rounds; the home comes from the environment.
KIV_TEST_PROBE("sync-settings-writer") {
  const int writer = std::stoi(args.at(0));
  const int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i)
    if (!write_sync_settings(racing_record(writer, i))) return 1;
  return 0;
}

TEST_F(SyncSettingsTest, ReadersRacingWritersSeeWholeRecordsAndOtherKeysSurvive) {
  constexpr int WRITERS = 2;
  constexpr int ROUNDS = 150;
  put(R"({"other_tool": {"foo": "bar"}, "sync": {"state": "enabled", "remote_url": "writer 0"}, "zzz": [1]})");
  std::vector<std::unique_ptr<testing::BackgroundProcess>> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(std::make_unique<testing::BackgroundProcess>(platform::ChildSpec{
        .program = testing::self_executable().string(),
        .args = testing::probe_args("sync-settings-writer", {std::to_string(w), std::to_string(ROUNDS)}),
        .env = home.env()}));
  auto all_done = [&] {
    for (auto& w : writers)
      if (!w->wait(0ms)) return false;
    return true;
  };
  const json::Json other_tool = *json::parse(R"({"foo":"bar"})");
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!all_done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writers did not finish";
    // The file itself: always there, always one whole object with the
    // other tool's keys.
    auto text = platform::read_record_file(sync_settings_path().value());
    ASSERT_TRUE(text) << text.error().message();
    auto root = json::parse(*text);
    ASSERT_TRUE(root && root->is_object()) << text->substr(0, 80);
    ASSERT_NE(json::find(*root, "other_tool"), nullptr);
    EXPECT_EQ(*json::find(*root, "other_tool"), other_tool);
    ASSERT_NE(json::find(*root, "zzz"), nullptr);
    // The reader: the old or the new record, never the default.
    SyncSettings got = read_sync_settings();
    ASSERT_NE(got, SyncSettings{});
    ASSERT_TRUE(got.state == SyncState::Enabled || got.state == SyncState::Declined);
    ASSERT_TRUE(got.remote_url && got.remote_url->starts_with("writer ")) << got.remote_url.value_or("<none>");
    ++reads;
  }
  for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
  EXPECT_GT(reads, 0);

  // The last write is one writer's final round, the other keys in place.
  SyncSettings last = read_sync_settings();
  bool final_of_some_writer = false;
  for (int w = 0; w < WRITERS; ++w) final_of_some_writer |= last == racing_record(w, ROUNDS - 1);
  EXPECT_TRUE(final_of_some_writer);
  std::string final_text = file();
  EXPECT_LT(final_text.find("\"other_tool\""), final_text.find("\"sync\""));
  EXPECT_LT(final_text.find("\"sync\""), final_text.find("\"zzz\""));
  // No temporary file stays beside settings.json.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sync_settings_path().value().parent_path()))
    names.push_back(entry.path().filename().string());
  for (const auto& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_THAT(names, ::testing::Contains("settings.json"));
}

TEST_F(SyncSettingsTest, ARewriteKeepsOtherToolsKeysAndValuesExactly) {
  put(R"({"editor": {"theme": "dark", "sizes": [1, 2.5, null]}, "sync": {"state": "declined"}, "n": -7, "s": "zo\u00eb"})");
  SyncSettings s;
  s.state = SyncState::Enabled;
  ASSERT_TRUE(write_sync_settings(s));
  auto root = json::parse(file());
  ASSERT_TRUE(root);
  EXPECT_EQ(json::dump_compact(*json::find(*root, "editor")), R"({"theme":"dark","sizes":[1,2.5,null]})");
  EXPECT_EQ(*json::find(*root, "n"), -7);
  EXPECT_EQ(*json::find(*root, "s"), "zo\u00eb");
  EXPECT_EQ(read_sync_settings(), s);
  // No temporary file stays beside settings.json.
  for (const auto& entry : std::filesystem::directory_iterator(sync_settings_path().value().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace kiv
