/*
 * Tests the file inbox of a perch folder. write_to_inbox_at stores each message as its own `.msg`
 * file under `inbox` and sets the `.has-messages` marker. drain_inbox_at returns every readable
 * message file in writing order and deletes it, but leaves the marker. The marker helpers set,
 * test and clear empty files in a folder. The id-based forms resolve a perch id to its flat or
 * nested folder under kivery_dir. Each test works in a TempDir or in a KivHome activated through
 * the environment.
 */
#include "transport/inbox.hpp"

#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/shape.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::all_digits;
using testing::matches_shape;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;

// Sorted so the checks do not depend on directory order; the error code makes a missing folder
// give an empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// <19 digits>-<digits>.msg
bool is_message_file_name(const std::string& name) {
  const std::string_view prefix = "###################-", suffix = ".msg";
  // The size check needs at least one character between the prefix and `.msg`, and all_digits then
  // requires those characters to be digits.
  return name.size() > prefix.size() + suffix.size() && matches_shape(name.substr(0, prefix.size()), prefix) &&
         name.ends_with(suffix) &&
         all_digits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

TEST(InboxTest, WriteStoresOneCompleteMessageFileAndSetsTheMarker) {
  TempDir dir;
  const fs::path perch = dir.path() / "deep" / "er" / "perch";
  // The nested folders do not exist yet; the write creates them.
  write_to_inbox_at(perch, "sender-1", "hello world");
  auto names = names_in(perch / "inbox");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(is_message_file_name(names[0])) << names[0];
  // A sender adds a `__REPLY_TO__:` header line, and the body gets a closing line feed.
  EXPECT_EQ(read_file(perch / "inbox" / names[0]), "__REPLY_TO__:sender-1\nhello world\n");
  EXPECT_TRUE(has_messages_at(perch));

  // An empty sender writes no header, only the body.
  write_to_inbox_at(dir.path() / "anon", "", "just\nthe body");
  auto anon = names_in(dir.path() / "anon" / "inbox");
  ASSERT_EQ(anon.size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "anon" / "inbox" / anon[0]), "just\nthe body\n");
}

TEST(InboxTest, DrainReturnsEveryMessageInWritingOrderAndDeletesIt) {
  TempDir dir;
  std::vector<std::string> expected;
  // A tight loop puts several writes within one clock tick on coarse clocks.
  for (int i = 0; i < 50; ++i) {
    write_to_inbox_at(dir.path(), i % 2 ? "s" : "", "m" + std::to_string(i));
    expected.push_back((i % 2 ? "__REPLY_TO__:s\n" : "") + ("m" + std::to_string(i)) + "\n");
  }
  // All 50 must come back in the exact order written, headers included, even where writes share a
  // clock tick.
  EXPECT_EQ(drain_inbox_at(dir.path()), expected);
  EXPECT_TRUE(names_in(dir.path() / "inbox").empty());
  EXPECT_TRUE(drain_inbox_at(dir.path()).empty());
  EXPECT_TRUE(has_messages_at(dir.path()));  // a drain leaves the marker to its caller
}

TEST(InboxTest, ReadingAFileLeavesItForTheReaderToDelete) {
  TempDir dir;
  write_to_inbox_at(dir.path(), "s", "one");
  auto files = inbox_message_files_at(dir.path());
  ASSERT_EQ(files.size(), 1u);
  // Reading does not delete: the same file reads twice with the same text.
  EXPECT_EQ(read_inbox_file(files[0]).value(), "__REPLY_TO__:s\none\n");
  EXPECT_EQ(read_inbox_file(files[0]).value(), "__REPLY_TO__:s\none\n");
  write_file(dir.path() / "inbox" / "1-1.msg", "\xff");
  // Failures come back as std::errc values: invalid UTF-8 as illegal_byte_sequence, a missing file
  // as no_such_file_or_directory.
  EXPECT_EQ(read_inbox_file(dir.path() / "inbox" / "1-1.msg").error(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(read_inbox_file(dir.path() / "inbox" / "gone.msg").error(), std::errc::no_such_file_or_directory);
}

TEST(InboxTest, DrainOfAMissingInboxCreatesNothing) {
  TempDir dir;
  EXPECT_TRUE(drain_inbox_at(dir.path() / "nope").empty());
  // The drain does not create the missing folder.
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

TEST(InboxTest, DrainSkipsWhatIsNotAReadableMessageFile) {
  TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  for (const char* name : {"1-1.msg.tmp", "1-2.txt", "1-3.MSG", ".msg", "1-4.msg.abc.tmp"}) write_file(inbox / name, "x\n");
  fs::create_directories(inbox / "1-5.msg");
  write_file(inbox / "1-6.msg", "bad \xff bytes\n");
  write_file(inbox / "1-7.msg", "good\n");
  // Only a regular file named exactly `<digits>-<digits>.msg` whose text is valid UTF-8 is
  // returned and deleted. Temporary files, other extensions, upper case, a bare `.msg`, a folder
  // and a bad-bytes file all stay.
  EXPECT_THAT(drain_inbox_at(dir.path()), ElementsAre("good\n"));
  EXPECT_THAT(names_in(inbox), ElementsAre(".msg", "1-1.msg.tmp", "1-2.txt", "1-3.MSG", "1-4.msg.abc.tmp",
                                           "1-5.msg", "1-6.msg"));
}

TEST(InboxTest, MarkersAtAFolder) {
  TempDir dir;
  const fs::path missing = dir.path() / "a" / "b";
  // Setting idle-ready in a missing folder creates nothing, while setting has-messages below
  // creates the folders and an empty marker.
  set_idle_ready_at(missing);
  EXPECT_FALSE(fs::exists(missing));
  set_has_messages_at(missing);
  EXPECT_TRUE(has_messages_at(missing));
  EXPECT_EQ(fs::file_size(missing / ".has-messages"), 0u);
  clear_has_messages_at(missing);
  EXPECT_FALSE(has_messages_at(missing));
  clear_has_messages_at(missing);  // absent: nothing happens

  set_idle_ready_at(missing);
  EXPECT_TRUE(is_idle_ready_at(missing));
  clear_idle_ready_at(missing);
  EXPECT_FALSE(is_idle_ready_at(missing));
  EXPECT_FALSE(has_messages_at(dir.path() / "none"));
}

TEST(InboxTest, IdFormsFindFlatAndNestedPerches) {
  testing::KivHome home;
  auto env = home.activate();
  const fs::path kivery = kivery_dir().value();

  // A plain id resolves to the flat folder kivery/s.
  set_has_messages(testing::perch_id("s"));
  EXPECT_TRUE(fs::exists(kivery / "s" / ".has-messages"));

  // An id ending in -psyche resolves under its parent's `nested` folder, and no flat folder is
  // made for it.
  set_has_messages(testing::perch_id("s-psyche"));
  EXPECT_TRUE(fs::exists(kivery / "s" / "nested" / "s-psyche" / ".has-messages"));
  EXPECT_FALSE(fs::exists(kivery / "s-psyche"));

  set_idle_ready(testing::perch_id("s-psyche"));
  EXPECT_TRUE(is_idle_ready(testing::perch_id("s-psyche")));
  EXPECT_TRUE(fs::exists(kivery / "s" / "nested" / "s-psyche" / ".idle-ready"));
  clear_idle_ready(testing::perch_id("s-psyche"));
  EXPECT_FALSE(is_idle_ready(testing::perch_id("s-psyche")));
}

}  // namespace
}  // namespace kiv
