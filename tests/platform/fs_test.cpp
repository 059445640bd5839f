#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>

#include "platform/deadline_scale.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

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

// What is printed on standard error while a capture lives goes to its file,
// whoever prints it (the C library's stream, the descriptor itself), and
// standard error is the same as before once the capture ends. A capture
// whose file cannot be made leaves standard error alone.
TEST(FsTest, AStandardErrorCaptureTakesWhatIsPrintedThenGivesItBack) {
  TempDir dir;
  const std::filesystem::path captured = dir.path() / "captured";
  const std::filesystem::path after = dir.path() / "after";
  const int saved = ::dup(STDERR_FILENO);
  const int after_fd = ::open(after.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(after_fd, 0);
  ::dup2(after_fd, STDERR_FILENO);
  {
    const StandardErrorCapture capture(captured);
    std::fputs("through the stream\n", stderr);
    ASSERT_EQ(::write(STDERR_FILENO, "through the descriptor\n", 23), 23);
  }
  std::fputs("after it\n", stderr);
  {
    const StandardErrorCapture nowhere(dir.path() / "no-such-folder" / "file");
    std::fputs("uncaptured\n", stderr);
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(after_fd);
  EXPECT_EQ(kiv::testing::read_file(captured), "through the stream\nthrough the descriptor\n");
  EXPECT_EQ(kiv::testing::read_file(after), "after it\nuncaptured\n");
}

TEST(FsTest, ReplaceFileSwapsContent) {
  TempDir dir;
  kiv::testing::write_file(dir.path() / "a", "new");
  kiv::testing::write_file(dir.path() / "b", "old");
  EXPECT_FALSE(replace_file(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(kiv::testing::read_file(dir.path() / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

TEST(FsTest, EntryExistsSeesALinkWithoutFollowingIt) {
  TempDir dir;
  namespace fs = std::filesystem;
  kiv::testing::write_file(dir.path() / "file", "");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(entry_exists(dir.path() / "file"));
  EXPECT_TRUE(entry_exists(dir.path() / "folder"));
  EXPECT_TRUE(entry_exists(dir.path() / "dangling"));
  EXPECT_FALSE(entry_exists(dir.path() / "nowhere"));
  EXPECT_FALSE(entry_exists(dir.path() / "file" / "below"));
}

TEST(FsTest, EntryExistsCountsAPathItCannotLookAtAsItsCallerAsks) {
  TempDir dir;
  namespace fs = std::filesystem;
  kiv::testing::write_file(dir.path() / "file", "");
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  // A name longer than a file system takes, and a folder on the way that is
  // a link to itself: neither can be looked at, not even by root.
  const fs::path unseen[] = {dir.path() / std::string(300, 'n'), dir.path() / "loop" / "below"};
  for (const fs::path& path : unseen) {
    EXPECT_FALSE(entry_exists(path)) << path;
    EXPECT_FALSE(entry_exists(path, Unseen::Absent)) << path;
    EXPECT_TRUE(entry_exists(path, Unseen::Present)) << path;
  }
  // What can be looked at is answered alike either way.
  EXPECT_TRUE(entry_exists(dir.path() / "file", Unseen::Absent));
  EXPECT_TRUE(entry_exists(dir.path() / "loop", Unseen::Absent));
  EXPECT_FALSE(entry_exists(dir.path() / "nowhere", Unseen::Present));
  EXPECT_FALSE(entry_exists(dir.path() / "file" / "below", Unseen::Present));
}

TEST(FsTest, FolderNamesAreTheFoldersAndTheLinksToFolders) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "a" / "inner");
  fs::create_directory(dir.path() / "b");
  kiv::testing::write_file(dir.path() / "file", "");
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "to-b");
  fs::create_symlink(dir.path() / "file", dir.path() / "to-file");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  std::vector<std::string> names = folder_names(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "to-b"));
  EXPECT_THAT(folder_names(dir.path() / "missing"), ::testing::IsEmpty());
  EXPECT_THAT(folder_names(dir.path() / "file"), ::testing::IsEmpty());
}

TEST(OpenFolderTest, ReadsAndLooksBelowTheFolderAsThePathFormsDo) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "p" / "nested" / "c");
  fs::create_directory(root / "p" / "nested" / "d");
  kiv::testing::write_file(root / "p" / "info.json", "{}");
  kiv::testing::write_file(root / "p" / "ready", "");
  fs::create_symlink(root / "p" / "info.json", root / "p" / "link.json");
  fs::create_symlink(root / "gone", root / "p" / "dangling");
  ASSERT_EQ(::mkfifo((root / "p" / "fifo").c_str(), 0600), 0);
  auto folder = OpenFolder::open(root);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->read_record_file("p/info.json").value(), "{}");
  for (const char* refused : {"p/link.json", "p/fifo", "p/nested", "p/missing", "missing/info.json"}) {
    auto read = folder->read_record_file(refused);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error(), read_record_file(root / refused).error()) << refused;
  }
  EXPECT_TRUE(folder->exists("p/ready"));
  EXPECT_TRUE(folder->exists("p/nested"));
  EXPECT_FALSE(folder->exists("p/dangling"));
  EXPECT_FALSE(folder->exists("p/missing"));
  std::vector<std::string> names = folder->folder_names("p/nested");
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("c", "d"));
  EXPECT_THAT(folder->folder_names("."), ::testing::ElementsAre("p"));
  EXPECT_THAT(folder->folder_names("p/missing"), ::testing::IsEmpty());
  EXPECT_FALSE(OpenFolder::open(root / "p" / "info.json"));
  EXPECT_FALSE(OpenFolder::open(root / "missing"));
}

// Takes a presence lock on the file args[0], says whether it holds it, and
// keeps it until it is ended.
KIV_TEST_PROBE("hold-presence") {
  auto held = PresenceLock::take(args.at(0));
  std::printf(held ? "held\n" : "refused\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  return 0;
}

// Another process holding the lock is named, by the path or through an open
// folder, until it ends; a file without a lock, a link (never followed) and
// nothing name none.
TEST(PresenceLockTest, NamesAnotherProcessThatHoldsIt) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "ready";
  kiv::testing::write_file(file, "");
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_FALSE(lock_holder(file));
  EXPECT_FALSE(PresenceLock::take(dir.path() / "link"));
  EXPECT_FALSE(PresenceLock::take(dir.path() / "missing"));

  kiv::testing::BackgroundProcess holder({.program = kiv::testing::self_executable().string(),
                                          .args = kiv::testing::probe_args("hold-presence", {file.string()})});
  ASSERT_EQ(holder.read_line(), "held");
  EXPECT_EQ(lock_holder(file), holder.pid());
  auto folder = OpenFolder::open(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->lock_holder("ready"), holder.pid());
  EXPECT_FALSE(lock_holder(dir.path() / "link"));
  EXPECT_FALSE(folder->lock_holder("missing"));
  // The lock is shared: another holder may join, and is never named to
  // itself.
  kiv::testing::BackgroundProcess second({.program = kiv::testing::self_executable().string(),
                                          .args = kiv::testing::probe_args("hold-presence", {file.string()})});
  ASSERT_EQ(second.read_line(), "held");
  auto mine = PresenceLock::take(file);
  EXPECT_TRUE(mine);
  holder.send_kill();
  second.send_kill();
  ASSERT_TRUE(holder.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_FALSE(lock_holder(file));
}

// A file that has the owner already keeps its metadata as it was (a plain
// fchown to the same owner rewrites it); another owner is given as fchown
// gives it.
TEST(GiveOwnerTest, ChangesOnlyAnOwnerThatDiffers) {
  TempDir dir;
  const auto file = dir.path() / "journal";
  const auto probe = dir.path() / "probe";
  kiv::testing::write_file(file, "");
  kiv::testing::write_file(probe, "");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int probe_fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(probe_fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const auto changed_at = [](int of) {
    struct stat now {};
    (void)::fstat(of, &now);
    return std::pair{now.st_ctim.tv_sec, now.st_ctim.tv_nsec};
  };
  // Until the file system's clock has moved on, so that a rewrite of the
  // file's metadata would show, whatever the grain of its times.
  const auto clock_moves_past = [&](std::pair<time_t, long> stamp) {
    return kiv::testing::wait_until([&] {
      (void)::fchown(probe_fd, before.st_uid, before.st_gid);
      return changed_at(probe_fd) > stamp;
    });
  };
  const auto first = changed_at(fd);
  ASSERT_TRUE(clock_moves_past(first));
  EXPECT_EQ(give_owner(fd, before.st_uid, before.st_gid), 0);
  EXPECT_EQ(changed_at(fd), first);
  // A plain change to the same owner rewrites them.
  ASSERT_EQ(::fchown(fd, before.st_uid, before.st_gid), 0);
  EXPECT_NE(changed_at(fd), first);
  if (kiv::testing::running_as_root()) {
    EXPECT_EQ(give_owner(fd, kiv::testing::OTHER_UID, before.st_gid), 0);
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    EXPECT_EQ(after.st_uid, kiv::testing::OTHER_UID);
  }
  ::close(probe_fd);
  ::close(fd);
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

// The test suite's stretch of the program's deadlines reaches every lock: a
// holder that lets go later than the deadline as given, and well before it
// as stretched, hands the lock on.
TEST(FileLockTest, TheDeadlineIsStretchedByTheTestScale) {
  TempDir dir;
  auto path = dir.path() / "lock";
  auto first = FileLock::acquire(path, 100ms);
  ASSERT_TRUE(first);
  kiv::testing::ScopedEnv scale(std::string(DEADLINE_SCALE_ENV), "100");
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    first.reset();
  });
  EXPECT_TRUE(FileLock::acquire(path, 50ms));  // 5 s as stretched
  holder.join();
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

// What a database layer opens by name, for reading or writing: a regular
// file, a folder or a device opens as open(2) would open it; a FIFO fails at
// once, with no writer ever coming.
TEST(OpenWithoutWaitingTest, RefusesAFifoAtOnceAndOpensTheRest) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Row {
    fs::path path;
    int flags;
    bool opens;
  };
  const Row rows[] = {
      {dir.path() / "file", O_RDWR, true},
      {dir.path() / "new", O_RDWR | O_CREAT, true},
      {dir.path(), O_RDONLY, true},
      {"/dev/null", O_RDONLY, true},
      {dir.path() / "fifo", O_RDONLY, false},
      {dir.path() / "fifo", O_RDWR, false},
      {dir.path() / "missing", O_RDONLY, false},
  };
  for (const Row& row : rows) {
    const int fd = platform::open_without_waiting(row.path.c_str(), row.flags | O_CLOEXEC, 0600);
    EXPECT_EQ(fd >= 0, row.opens) << row.path;
    if (fd >= 0) ::close(fd);
    if (row.path.filename() == "fifo") {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "new"));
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

namespace kiv::platform {
namespace {

TEST(FileVersionTest, ARewriteOrAReplacementIsAnotherVersion) {
  TempDir dir;
  const auto file = dir.path() / "drop.md";
  kiv::testing::write_file(file, "first");
  auto read = read_regular_file_versioned(file, 1024, FinalLink::Refuse);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "first");
  EXPECT_EQ(file_version(file), read->version);
  EXPECT_EQ(read->version.size, 5u);

  // The same size, written again a moment later.
  struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  kiv::testing::write_file(file, "again");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_NE(file_version(file), read->version);
  EXPECT_EQ(file_version(file)->modified_ns, 1700000000LL * 1000000000 + 5);

  // A link is looked at, not followed.
  std::filesystem::create_symlink(file, dir.path() / "link.md");
  EXPECT_NE(file_version(dir.path() / "link.md"), file_version(file));
  EXPECT_FALSE(read_regular_file_versioned(dir.path() / "link.md", 1024, FinalLink::Refuse));
  EXPECT_FALSE(read_regular_file_versioned(file, 4, FinalLink::Refuse)) << "over the cap";
  EXPECT_EQ(file_version(dir.path() / "none"), std::nullopt);
}

TEST(FileTimesTest, GivesTheLastChangeAndTheBirthWhereRecorded) {
  TempDir dir;
  const auto file = dir.path() / ".more-done";
  const auto before = std::chrono::system_clock::now() - 2s;
  kiv::testing::write_file(file, "");
  auto times = file_times(file);
  ASSERT_TRUE(times);
  EXPECT_GE(times->modified, before);
  if (times->born) {
    EXPECT_GE(*times->born, before);
  }
  // Truncating keeps the creation time and moves the last change.
  struct timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(file_times(file)->modified, std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  EXPECT_EQ(file_times(file)->born, times->born);
  EXPECT_EQ(file_times(dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform
