/*
 * Implements the atomic file writes: each fills a temporary file of its own beside the target,
 * then gives it the target's name in one step. temporary_name_for builds names from the file name,
 * the pid, a process-wide counter and a per-process random salt. replace_through_temporary tries a
 * new name when one is taken, up to 16 times, renames over the target, and removes its temporary
 * file on a failure or a stale outcome. atomic_write_string, atomic_copy_file and
 * replace_foreign_file supply only the fill step; atomic_create_file hard-links instead of
 * renaming, so an existing target is never replaced.
 */
#include "platform/atomic_write.hpp"

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <random>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The unique temporary name of one atomic write of `target`.
fs::path temporary_name_for(const fs::path& target) {
  // Shared by every write in the process; with the pid and the salt (drawn once, masked to 24
  // bits) it keeps names apart, e.g. pid 4242, count 7 and masked salt 0x3fa2c give
  // "settings.json.4242-7-3fa2c.tmp".
  static std::atomic<std::uint64_t> sequence{0};
  static const std::uint64_t salt = std::random_device{}();
  std::string name = platform::utf8_of(target.filename());
  // An empty file name, as for a path ending in a separator, or one that is not UTF-8 is swapped
  // for a fixed stem, so the formatted name is UTF-8.
  if (name.empty() || !is_valid_utf8(name)) name = "epoch";
  auto n = sequence.fetch_add(1);
  return target.parent_path() /
         platform::path_from_utf8(fmt::format("{}.{}-{}-{:x}.tmp", name, platform::current_pid(), n, salt & 0xffffff));
}

// Fills a temporary file of its own beside `path` with `fill` (which fails
// with `file_exists` when the name is taken) and renames it over `path`,
// unless `still_current` says no just before.
template <class Fill>
Result<ReplaceOutcome, std::error_code> replace_through_temporary(const fs::path& path, Fill&& fill,
                                                                  const std::function<bool()>& still_current = {}) {
  std::error_code ec;
  // After 16 taken names in a row the last error, file_exists, is returned.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = temporary_name_for(path);
    ec = fill(tmp);
    if (ec == std::errc::file_exists) continue;  // a leftover of a crashed writer
    if (ec) return Err{ec};
    // Without a still_current callback the write counts as current.
    const bool current = !still_current || still_current();
    if (current) ec = platform::replace_file(tmp, path);
    // A failed rename is reported as its error rather than as Stale; either way the temporary file
    // is removed.
    if (!current || ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      if (ec) return Err{ec};
      return ReplaceOutcome::Stale;
    }
    return ReplaceOutcome::Replaced;
  }
  return Err{ec};
}

// Drops the outcome; a caller that passes no still_current only ever gets Replaced.
Result<void, std::error_code> as_void(const Result<ReplaceOutcome, std::error_code>& result) {
  if (!result) return Err{result.error()};
  return {};
}

}  // namespace

Result<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text) {
  return as_void(replace_through_temporary(
      path, [&](const fs::path& tmp) { return platform::create_file_exclusive(tmp, text); }));
}

Result<CreateOutcome, std::error_code> atomic_create_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = temporary_name_for(path);
    ec = platform::create_file_exclusive(tmp, text, true);
    if (ec == std::errc::file_exists) continue;  // a leftover of a crashed writer
    if (ec) return Err{ec};
    // The whole file gets its name in one step, and never over another.
    ec = platform::link_file(tmp, path);
    // The temporary name goes whether or not the link succeeded: on success the file lives on
    // under `path`.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (ec == std::errc::file_exists) return CreateOutcome::Existed;
    if (ec) return Err{ec};
    // A bare file name has no parent, so the current folder is synced.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto synced = platform::sync_folder(folder); synced) return Err{synced};
    return CreateOutcome::Created;
  }
  return Err{ec};
}

Result<void, std::error_code> atomic_copy_file(const fs::path& from, const fs::path& to, CopyTime time) {
  return as_void(replace_through_temporary(to, [&](const fs::path& tmp) {
    std::error_code ec;
    // Never over an existing file (`file_exists`): the name is this copy's
    // alone.
    fs::copy_file(from, tmp, fs::copy_options::none, ec);
    // A taken name is another writer's temporary file, so it is not removed; the loop tries a new
    // name.
    if (ec == std::errc::file_exists) return ec;
    // Keep copies the source's modification time onto the copy before it is renamed into place.
    if (!ec && time == CopyTime::Keep) {
      const auto when = fs::last_write_time(from, ec);
      if (!ec) fs::last_write_time(tmp, when, ec);
    }
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
    }
    return ec;
  }));
}

Result<ReplaceOutcome, std::error_code> replace_foreign_file(const fs::path& path, std::string_view text,
                                                             const std::function<bool()>& still_current) {
  std::error_code ec;
  const fs::file_status old = fs::status(path, ec);
  // Permissions are kept only when the old file exists and can be looked at; status follows links,
  // so they are the linked file's bits.
  const bool keep_mode = !ec && fs::exists(old);
  return replace_through_temporary(
      path,
      [&](const fs::path& tmp) {
        std::error_code write_ec = platform::create_file_exclusive(tmp, text);
        if (write_ec || !keep_mode) return write_ec;
        // Replaces, rather than adds to, the new file's bits, so they equal the old file's.
        fs::permissions(tmp, old.permissions() & fs::perms::mask, fs::perm_options::replace, write_ec);
        if (write_ec) {
          std::error_code ignored;
          fs::remove(tmp, ignored);
        }
        return write_ec;
      },
      still_current);
}

}  // namespace kiv
