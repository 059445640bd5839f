#include "store/tracked_locks.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/path_text.hpp"
#include "registry/home.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A bootstrap runs seven steps of 2 s at most; a worktree's creation a
// prune and two adds, and a salvage with two more.
constexpr auto SEED_WAIT = 15s;
// A sync keeps the files lock over its rebase (30 s at most, then an abort)
// and the restore of what it put aside; writers and commits wait that long
// at most.
constexpr auto FILES_WAIT = 40s;
constexpr auto STASH_WAIT = 10s;

std::optional<platform::FileLock> acquire(const std::string& name, std::chrono::milliseconds wait) {
  auto root = tracked_root();
  if (!root) return std::nullopt;
  const fs::path folder = *root / ".locks";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return platform::FileLock::acquire(folder / platform::path_from_utf8(name), wait);
}

}  // namespace

std::optional<platform::FileLock> lock_seed_records() { return acquire("seed.lock", SEED_WAIT); }

std::optional<platform::FileLock> lock_worktree_files(std::string_view branch) {
  return acquire(std::string(branch) + ".files.lock", FILES_WAIT);
}

std::optional<platform::FileLock> lock_stash_list() { return acquire("stash.lock", STASH_WAIT); }

TrackedError lock_timed_out() { return TrackedError::io_error(std::make_error_code(std::errc::timed_out)); }

std::string files_lock_missed(std::string_view branch) {
  return "the files lock of " + std::string(branch) + " was not had in time";
}

}  // namespace kiv
