// The Windows half of the file layer, run under Wine: the atomic writer's
// replacement while others read the file, replacement held up by a reader
// that does not share deletion, locks with deadlines, and the presence lock
// that names its holder.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <gmock/gmock.h>
#include <map>
#include <mutex>
#include <thread>

#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/probes_win32.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto GENEROUS = std::chrono::minutes(2);

class FsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kiv-fs-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Readers that keep opening and reading the file see one whole text or the
// other, never a mixture, a missing file or a failed read. Each reader
// pauses between its reads, as the program's readers (one read a process)
// leave time between theirs: where the system cannot rename over an open
// file (Windows before 10 1809, Wine), the writer waits for such a moment.
TEST_F(FsWin32Test, AtomicReplacementUnderConcurrentReadersIsWholeEveryTime) {
  const fs::path target = dir / "info.json";
  const std::string a(20000, 'a'), b(30000, 'b');
  ASSERT_TRUE(atomic_write_string(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::mutex first_mutex;
  std::string first;  // what the first bad read saw
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto text = platform::read_record_file(target);
        if (!text || (*text != a && *text != b)) {
          std::lock_guard lock(first_mutex);
          if (bad++ == 0)
            first = text ? std::to_string(text->size()) + " bytes" : "error " + text.error().message();
        }
        ++reads;
        ::Sleep(1);
      }
    });
  int failed_writes = 0;
  for (int i = 0; i < 20; ++i) failed_writes += atomic_write_string(target, i % 2 == 0 ? b : a) ? 0 : 1;
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads, the first: " << first;
  EXPECT_EQ(*platform::read_record_file(target), a);
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A program that opened the target without sharing its deletion holds the
// replacement up; it goes through once that program lets go.
TEST_F(FsWin32Test, ReplacementWaitsOutAReaderThatDoesNotShareDeletion) {
  const fs::path target = dir / "record";
  ASSERT_TRUE(atomic_write_string(target, "old"));
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  auto written = atomic_write_string(target, "new");
  release.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*platform::read_record_file(target), "new");
}

TEST_F(FsWin32Test, ReadsTellAFolderAMissingFileAndATooLargeOne) {
  EXPECT_EQ(platform::read_record_file(dir).error(), std::errc::is_a_directory);
  EXPECT_EQ(platform::read_record_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(platform::create_file_exclusive(dir / "big", std::string(100, 'x')));
  EXPECT_EQ(platform::read_regular_file(dir / "big", 99, platform::FinalLink::Refuse).error(),
            std::errc::file_too_large);
  EXPECT_EQ(platform::create_file_exclusive(dir / "big", "again"), std::errc::file_exists);
}

TEST_F(FsWin32Test, AFileLockIsRefusedUntilItsDeadlineWhileHeldAndTakenOnceFree) {
  const fs::path lock_file = dir / ".lock";
  auto first = platform::FileLock::acquire(lock_file, 1s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(platform::FileLock::acquire(lock_file, 100ms));
  std::optional<platform::FileLock> second;
  std::thread taker([&] { second = platform::FileLock::acquire(lock_file, 60s); });
  ::Sleep(100);
  first.reset();
  taker.join();
  EXPECT_TRUE(second);
}

// The presence lock names its holder to whoever asks, and nobody once it
// is let go. Its locks lie past the file's end: the file still reads.
TEST_F(FsWin32Test, ThePresenceLockNamesItsHolder) {
  const fs::path ready = dir / "ready";
  ASSERT_FALSE(platform::create_file_exclusive(ready, "x"));
  EXPECT_EQ(platform::lock_holder(ready), std::nullopt);
  {
    auto presence = platform::PresenceLock::take(ready);
    ASSERT_TRUE(presence);
    EXPECT_EQ(platform::lock_holder(ready), platform::current_pid());
    auto folder = platform::OpenFolder::open(dir);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->lock_holder("ready"), platform::current_pid());
    EXPECT_EQ(*platform::read_record_file(ready), "x");
  }
  EXPECT_EQ(platform::lock_holder(ready), std::nullopt);
}

// Holders that come and go, each a child process, while readers keep
// asking: no take fails for a reader's look at the lock, and a reader names
// the holder or nobody, never another number (a pid read halfway, or bits a
// reader's look hid from the holder, or another reader's look taken for a
// bit).
TEST_F(FsWin32Test, ReadersAskingWhileHoldersComeAndGoNameTheHolderOrNobody) {
  const fs::path ready = dir / "ready";
  ASSERT_FALSE(platform::create_file_exclusive(ready, "x"));
  std::atomic<bool> done{false};
  std::mutex seen_mutex;
  std::map<std::uint32_t, int> seen;  // every pid a reader named, and how often
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load())
        if (const auto holder = platform::lock_holder(ready)) {
          std::lock_guard lock(seen_mutex);
          ++seen[*holder];
        }
    });
  const auto named = [&](std::uint32_t pid) {
    std::lock_guard lock(seen_mutex);
    return seen.count(pid) != 0 ? seen[pid] : 0;
  };
  std::vector<std::uint32_t> holders;
  for (int round = 0; round < 8; ++round) {
    const std::string release =
        "kiv-presence-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(round);
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, release.c_str());
    ASSERT_NE(event, nullptr);
    platform::ChildSpec spec;
    spec.program = platform::utf8_of(testing::test_program());
    spec.args = testing::probe_args("hold-presence", {platform::utf8_of(ready), release});
    spec.timeout = GENEROUS;
    auto child = platform::LineChild::start(spec);
    ASSERT_TRUE(child);
    holders.push_back(child->pid());
    EXPECT_EQ(child->read_line(GENEROUS), "took") << "round " << round;
    // The readers name this holder, again and again, while it holds.
    const auto until = std::chrono::steady_clock::now() + GENEROUS;
    while (named(child->pid()) < 20 && std::chrono::steady_clock::now() < until) ::Sleep(1);
    EXPECT_GE(named(child->pid()), 20) << "round " << round;
    ::SetEvent(event);
    EXPECT_EQ(child->wait(GENEROUS), 0);
    ::CloseHandle(event);
  }
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& [pid, times] : seen)
    EXPECT_THAT(holders, ::testing::Contains(pid)) << "a reader named " << pid << " " << times << " times";
}

TEST_F(FsWin32Test, FolderNamesListFoldersAlone) {
  fs::create_directories(dir / "ada" / "nested");
  fs::create_directories(dir / "bob");
  ASSERT_FALSE(platform::create_file_exclusive(dir / "file", ""));
  auto names = platform::folder_names(dir);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("ada", "bob"));
  EXPECT_TRUE(platform::owned_by_effective_user(dir / "file"));
}

// What is printed on standard error while a capture lives goes to its file,
// and standard error is the same as before once it ends, for the C library
// and for the system's standard handle alike.
TEST_F(FsWin32Test, AStandardErrorCaptureTakesWhatIsPrintedThenGivesItBack) {
  const fs::path after = dir / "after";
  std::fflush(stderr);
  const int saved = ::_dup(2);
  const int after_fd = ::_wopen(after.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(after_fd, 0);
  ::_dup2(after_fd, 2);
  {
    const platform::StandardErrorCapture capture(dir / "captured");
    std::fputs("through the stream\n", stderr);
    std::fflush(stderr);
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "through the handle\n", 19, &written, nullptr));
  }
  std::fputs("after it\n", stderr);
  std::fflush(stderr);
  ::_dup2(saved, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  ::_close(saved);
  ::_close(after_fd);
  EXPECT_EQ(platform::read_regular_file(dir / "captured", 1024, platform::FinalLink::Refuse).value(),
            "through the stream\nthrough the handle\n");
  EXPECT_EQ(platform::read_regular_file(after, 1024, platform::FinalLink::Refuse).value(), "after it\n");
}

// A log append above 4 GiB goes out whole, though one write's size is a
// DWORD. The null device takes it, so that no disk has to, from memory that
// is never written (pages of zeros the system lends).
TEST(AppendWin32Test, AnAppendAboveFourGibibytesGoesOutWhole) {
  const std::size_t size = (std::size_t{4} << 30) + 1;
  void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(platform::append_to_log("NUL", std::string_view(static_cast<const char*>(memory), size)));
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

// Standard output on a pipe is gone once the pipe's reader has closed its
// end, and not while the reader holds it open.
TEST(StandardOutputWin32Test, APipeIsGoneOnceItsReaderClosedItsEnd) {
  const HANDLE own = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (const bool reader_closed : {false, true}) {
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    if (reader_closed) ::CloseHandle(read_end);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    const bool gone = platform::standard_output_gone();
    ::SetStdHandle(STD_OUTPUT_HANDLE, own);
    EXPECT_EQ(gone, reader_closed);
    if (!reader_closed) ::CloseHandle(read_end);
    ::CloseHandle(write_end);
  }
}

}  // namespace
}  // namespace kiv
