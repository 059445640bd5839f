/*
 * Tests atomic_copy_file and replace_foreign_file inside a temporary folder, counting its entries
 * to show that no temporary file is left behind.
 */
#include "platform/atomic_write.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts only the folder's own entries, not those in its subfolders.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicCopyTest, KeepsTheSourcesModeAndOnRequestItsTime) {
  TempDir dir;
  const fs::path from = dir.path() / "program", to = dir.path() / "copy";
  write_file(from, "#!/bin/sh\n");
  fs::permissions(from, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Sets the source's time two days back, so a kept time can be told apart from the time of the
  // copy.
  const auto past = fs::last_write_time(from) - std::chrono::hours(48);
  fs::last_write_time(from, past);

  ASSERT_TRUE(atomic_copy_file(from, to, CopyTime::Keep));
  EXPECT_EQ(read_file(to), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(to).permissions(), fs::status(from).permissions());
  EXPECT_EQ(fs::last_write_time(to), past);
  // Without CopyTime::Keep the copy gets a new time, while the mode is still copied.
  ASSERT_TRUE(atomic_copy_file(from, to));
  EXPECT_NE(fs::last_write_time(to), past);
  EXPECT_EQ(entries_in(dir.path()), 2u);  // no temporary file left
}

TEST(ReplaceForeignFileTest, KeepsTheModeAndBacksOutWhenTheFileChanged) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  write_file(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // When the callback returns false, the outcome is Stale, the file still reads "old", and no
  // other file is left.
  auto stale = replace_foreign_file(file, "new", [] { return false; });
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, ReplaceOutcome::Stale);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  auto replaced = replace_foreign_file(file, "new", [] { return true; });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, ReplaceOutcome::Replaced);
  EXPECT_EQ(read_file(file), "new");
  // After the replace, the owner-only read and write mode the file had is still in place.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace kiv
