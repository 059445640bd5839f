#include "platform/fs.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv::platform {
namespace {

using kiv::testing::TempDir;
using namespace std::chrono_literals;

TEST(FsTest, ExclusiveCreateRefusesAnExistingFile) {
  TempDir dir;
  auto p = dir.path() / "f";
  EXPECT_FALSE(create_file_exclusive(p, "one"));
  EXPECT_EQ(create_file_exclusive(p, "two"), std::errc::file_exists);
  EXPECT_EQ(*read_file(p), "one");
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_file(dir.path()));
}

TEST(FsTest, ReplaceFileSwapsContent) {
  TempDir dir;
  kiv::testing::write_file(dir.path() / "a", "new");
  kiv::testing::write_file(dir.path() / "b", "old");
  EXPECT_FALSE(replace_file(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(*read_file(dir.path() / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

TEST(FileLockTest, SecondHolderWaitsUntilTheDeadline) {
  TempDir dir;
  auto path = dir.path() / "lock";
  auto first = FileLock::acquire(path, 100ms);
  ASSERT_TRUE(first);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire(path, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  first.reset();
  EXPECT_TRUE(FileLock::acquire(path, 50ms));
  EXPECT_FALSE(FileLock::acquire(dir.path() / "missing-dir" / "lock", 10ms));
}

}  // namespace
}  // namespace kiv::platform
