/*
 * Checks reading and writing the sync settings, a "sync" object kept inside a shared JSON file at
 * sync_settings_path(). Each test gets a fresh KivHome whose environment stays active for the
 * fixture's lifetime, so the file starts out absent. A read falls back to a default SyncSettings
 * whenever the file or the record can't be used. A write keeps the file's other top-level keys in
 * their place and drops keys inside "sync" that it doesn't know.
 */
#include "common/sync_settings.hpp"

#include <gmock/gmock.h>

#include "common/kivery.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

using testing::read_file;
using testing::write_file;
using ::testing::HasSubstr;

// The exact text a default record is written as: two-space indent, every field present, optional
// fields as null and counters as 0.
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
  // Keeping the returned ScopedEnv objects holds the home's environment until the fixture is
  // destroyed; env is declared after home, so it is built after it.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  void put(const std::string& text) { write_file(sync_settings_path(), text); }
  std::string file() { return read_file(sync_settings_path()); }
};

TEST_F(SyncSettingsTest, DefaultWithoutFileAndExactDefaultText) {
  // With no file, the read returns the default and does not create the file.
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  EXPECT_FALSE(std::filesystem::exists(sync_settings_path()));
  ASSERT_TRUE(write_sync_settings(SyncSettings{}));
  EXPECT_EQ(file(), DEFAULT_FILE);
}

TEST_F(SyncSettingsTest, RoundTripOfEveryField) {
  SyncSettings s;
  s.state = SyncState::Failing;
  s.remote_url = "git@example.invalid:me/ctx.git";
  s.last_prompted_ts = "2026-01-01T00:00:00Z";
  // An empty string must come back as an empty string, not as a missing value.
  s.remind_after_ts = "";
  s.acked_ts = "2026-01-02T00:00:00Z";
  s.consecutive_failures = 2;
  // The largest 32-bit unsigned value, showing the counter survives the JSON round trip without
  // loss.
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
  // The record is rewritten where it stood, between the other keys, rather than moved to the end.
  EXPECT_LT(text.find("\"other_tool\""), text.find("\"sync\""));
  EXPECT_LT(text.find("\"sync\""), text.find("\"zzz\""));
  EXPECT_THAT(text, HasSubstr("\"foo\": \"bar\""));
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);

  // When the file has no "sync" key, the new record goes after the keys already there.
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
  // A state must match its spelling and case exactly. Counters must be non-negative whole JSON
  // numbers that fit in 32 bits, so 4294967296 is one too many. A bad state or a wrongly typed
  // field resets the whole record to the default, not just that field. With duplicate keys, the
  // later one wins.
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
  // An unknown key is ignored on read, absent fields keep their defaults, and the unknown key is
  // not written back.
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
  // Text that isn't JSON, isn't an object, or isn't valid UTF-8 reads as the default, and the next
  // write replaces it whole with the default text.
  for (const char* text : {"not json", "[1,2]", "\"text\"", "42", "\xff\xfe{}"}) {
    put(text);
    EXPECT_EQ(read_sync_settings(), SyncSettings{}) << text;
    ASSERT_TRUE(write_sync_settings(SyncSettings{}));
    EXPECT_EQ(file(), DEFAULT_FILE) << text;
  }
  // With a duplicated "sync" key, the later one is read. A write then leaves a single "sync" at
  // the first one's position, ahead of "a".
  put(R"({"sync":{"state":"declined"},"a":1,"sync":{"state":"enabled"}})");
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);
  ASSERT_TRUE(write_sync_settings(read_sync_settings()));
  EXPECT_EQ(file().find("\"sync\""), file().rfind("\"sync\""));
  EXPECT_LT(file().find("\"sync\""), file().find("\"a\""));
}

TEST_F(SyncSettingsTest, FolderInPlaceOfTheFile) {
  // A directory sitting at the file's path reads as the default and makes the write report
  // failure.
  std::filesystem::create_directories(sync_settings_path() / "x");
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  EXPECT_FALSE(write_sync_settings(SyncSettings{}));
}

}  // namespace
}  // namespace kiv
