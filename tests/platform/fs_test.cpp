#include "platform/fs.hpp"

#include <sys/stat.h>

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
  EXPECT_EQ(kiv::testing::read_file(p), "one");
}

TEST(FsTest, ReplaceFileSwapsContent) {
  TempDir dir;
  kiv::testing::write_file(dir.path() / "a", "new");
  kiv::testing::write_file(dir.path() / "b", "old");
  EXPECT_FALSE(replace_file(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(kiv::testing::read_file(dir.path() / "b"), "new");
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

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFileTest, OnlyARegularFileWithinItsCapIsRead) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "record";
  testing::write_file(file, "0123456789");
  fs::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_directory(dir.path() / "folder");
  using platform::FinalLink;
  struct Row {
    const char* name;
    std::size_t cap;
    FinalLink links;
    std::optional<std::string> text;
    std::errc error;
  };
  const Row rows[] = {
      {"record", 10, FinalLink::Refuse, "0123456789", {}},
      {"record", 9, FinalLink::Refuse, std::nullopt, std::errc::file_too_large},
      {"link", 10, FinalLink::Follow, "0123456789", {}},
      {"link", 10, FinalLink::Refuse, std::nullopt, std::errc::too_many_symbolic_link_levels},
      // Neither waits for a writer nor reads without end.
      {"fifo", 1 << 20, FinalLink::Follow, std::nullopt, std::errc::invalid_argument},
      {"zero", 1 << 20, FinalLink::Follow, std::nullopt, std::errc::invalid_argument},
      {"folder", 1 << 20, FinalLink::Follow, std::nullopt, std::errc::is_a_directory},
      {"missing", 1 << 20, FinalLink::Follow, std::nullopt, std::errc::no_such_file_or_directory},
  };
  for (const Row& row : rows) {
    auto read = platform::read_regular_file(dir.path() / row.name, row.cap, row.links);
    if (row.text) {
      ASSERT_TRUE(read) << row.name << ": " << read.error().message();
      EXPECT_EQ(*read, *row.text) << row.name;
    } else {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error(), std::make_error_code(row.error)) << row.name;
    }
  }
}

TEST(RegularFileReaderTest, ReadsPieceByPieceAndRefusesWhatReadRegularFileRefuses) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "transcript";
  testing::write_file(file, "0123456789");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto reader = platform::RegularFileReader::open(file, platform::FinalLink::Follow);
  ASSERT_TRUE(reader);
  std::string got;
  char buffer[4];
  for (;;) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buffer);
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "0123456789");
  for (auto [name, error] : {std::pair{"fifo", std::errc::invalid_argument},
                             std::pair{"missing", std::errc::no_such_file_or_directory}}) {
    auto refused = platform::RegularFileReader::open(dir.path() / name, platform::FinalLink::Follow);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::make_error_code(error)) << name;
  }
}

}  // namespace
}  // namespace kiv
