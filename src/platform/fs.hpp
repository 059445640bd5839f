#pragma once
// File operations whose semantics differ between operating systems: exclusive
// creation, atomic replacement and advisory locks with a deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace kiv::platform {

// Whether a read follows a symbolic link in the last component of the path.
// The program's own files are never read through one: a link planted among
// them could point at anything (a device, another user's file).
enum class FinalLink { Follow, Refuse };

// A regular file read whole, for files that someone else may have put in
// place: it is opened without blocking, so that a FIFO there cannot hang the
// reader, and read only when it is a regular file of at most `max_bytes`.
// Errors: `is_a_directory`; `invalid_argument` for any other file that is
// not a regular one; `file_too_large` past the cap (checked before reading,
// and again while reading a file that grows); with `FinalLink::Refuse`,
// `too_many_symbolic_link_levels` for a final symbolic link.
Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       FinalLink links);

// The caps of the kinds of file the program reads besides messages: records,
// settings, lists, pid files and git references stay small; logs and context
// texts grow with an agent's life.
inline constexpr std::size_t RECORD_FILE_MAX_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t TEXT_FILE_MAX_BYTES = std::size_t{16} << 20;

// A record, setting, list or pid file of the program's own: at most
// RECORD_FILE_MAX_BYTES, never read through a final symbolic link.
Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path);

// A log or context text of the program's own: at most TEXT_FILE_MAX_BYTES,
// never read through a final symbolic link.
Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// What entry_exists answers for a path that cannot be looked at (a name too
// long, a folder on the way that may not be searched): nothing there, or
// something there that a caller about to create the entry must not take for
// a free name.
enum class Unseen { Absent, Present };

// Whether anything is at `path` (a file, a folder, a link even when it
// points nowhere), the final symbolic link not followed: a planted link is
// something there, never a way to look elsewhere. A path that cannot be
// looked at counts as `unseen` says.
inline bool entry_exists(const std::filesystem::path& path, Unseen unseen = Unseen::Absent) {
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
  if (type == std::filesystem::file_type::none) return unseen == Unseen::Present;
  return type != std::filesystem::file_type::not_found;
}

// Which file a path names at the moment: a file replaced under the same
// name has another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the entry at `path` itself (a final symbolic link not followed)
// belongs to the user this process acts as. False when it cannot be looked
// at.
bool owned_by_effective_user(const std::filesystem::path& path);

// One state of a file: which file it is, its size and its last change. A
// file rewritten in place, or replaced under the same name, has another.
struct FileVersion {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  bool operator==(const FileVersion&) const = default;
};
// The version of the entry at `path` itself: a symbolic link is not followed.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

struct VersionedText {
  std::string text;
  FileVersion version;  // of the file read, taken from the open file
};
// read_regular_file, with the version of the very file that was read.
Result<VersionedText, std::error_code> read_regular_file_versioned(const std::filesystem::path& path,
                                                                   std::size_t max_bytes, FinalLink links);

// The names of the folders directly inside `dir` (links followed), in
// listing order; an entry whose type cannot be learnt is skipped, and a
// listing that fails ends there. The names alone, from one pass over the
// folder: no path is built for an entry.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

// When the file (links followed) was created, where the file system records
// it, and when it was last modified. Absent when the file cannot be looked at.
struct FileTimes {
  std::optional<std::chrono::system_clock::time_point> born;
  std::chrono::system_clock::time_point modified;
};
std::optional<FileTimes> file_times(const std::filesystem::path& path);

// Takes away every permission of group and others from `root` and from the
// folders and files below it that have any (the owner's stay as they are);
// symbolic links are neither changed nor followed, and what cannot be
// changed is passed over.
void narrow_permissions(const std::filesystem::path& root);

// An open file of the classes below, closed when its owner goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A regular file read piece by piece, for a file that someone else writes
// and that may be too large to hold whole. Opened as read_regular_file opens
// its file (a FIFO cannot hang the reader; anything but a regular file is
// refused with the same errors), with no size cap.
class RegularFileReader {
 public:
  static Result<RegularFileReader, std::error_code> open(const std::filesystem::path& path, FinalLink links);

  // The next bytes, at most the buffer's size; 0 at the end of the file.
  Result<std::size_t, std::error_code> read(std::span<char> buffer);

 private:
  explicit RegularFileReader(int fd) : file_(fd) {}
  OpenFile file_;
};

// A folder held open, and the entries below it reached by their path from
// it: a walk over many entries of one tree then makes the kernel look up the
// folder's own path once, not once per entry. The paths given are relative
// ones made of names the caller has listed.
class OpenFolder {
 public:
  // Absent when `dir` is no folder that can be opened.
  static std::optional<OpenFolder> open(const std::filesystem::path& dir);

  // As read_record_file, for the file at `relative`.
  Result<std::string, std::error_code> read_record_file(const std::string& relative) const;
  // The same into `out`, whose room a walk over many records reuses; the
  // error, or none. On an error `out` holds nothing of use.
  std::error_code read_record_file_into(const std::string& relative, std::string& out) const;
  // Whether anything is at `relative`, links followed: a link to nothing is
  // nothing there, as is an entry that cannot be looked at.
  bool exists(const std::string& relative) const;
  // As entry_exists, for `relative`: the final link not followed.
  bool entry_exists(const std::string& relative) const;
  // As folder_names, for the folder at `relative`.
  std::vector<std::string> folder_names(const std::string& relative) const;
  // The same names, each handed to `take` as it is read, with no list made.
  template <class Take>
  void each_folder_name(const std::string& relative, Take&& take) const {
    each_folder_name(
        relative, [](void* taker, std::string_view name) { (*static_cast<std::remove_reference_t<Take>*>(taker))(name); },
        &take);
  }
  // As lock_holder, for the file at `relative`.
  std::optional<std::uint32_t> lock_holder(const std::string& relative) const;

 private:
  explicit OpenFolder(int fd) : file_(fd) {}
  void each_folder_name(const std::string& relative, void (*take)(void*, std::string_view), void* taker) const;
  OpenFile file_;
};

// Creates `path`, failing when anything already exists there, and writes
// `data` into it. A partly written file is removed again. With `synced`, the
// data is on the disk before the file is closed.
std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view data, bool synced = false);

// Gives the file at `existing` the further name `name`, failing with
// `file_exists` when anything is there already.
std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& name);

// Puts the folder's entries (a file just named there) on the disk.
std::error_code sync_folder(const std::filesystem::path& dir);

// Appends `data` to the file at `path` (created when missing) with one
// write, so that lines appended by processes at the same time never
// interleave. Not for the program's shared records: those are replaced whole.
std::error_code append_to_file(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to` in one step, replacing a file at `to`; a reader of
// `to` sees the old or the new file, never a mixture.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `text` to a log file of the program's own, creating it when
// missing (never through a final symbolic link; the folder is not made).
// Each call is one append, so lines of several writers never mix. False
// when the file could not be opened or written whole.
bool append_to_log(const std::filesystem::path& path, std::string_view text);

// From now on standard error appends to the log at `path` (created when
// missing), for a process that runs with nobody reading its error output:
// what it and its children write there is kept. False when the log could
// not be opened; standard error then stays as it was.
bool redirect_standard_error_to_log(const std::filesystem::path& path);

// Standard error sent to the file at `path` (made anew, never through a
// final symbolic link) for as long as the capture lives, then given back as
// it was: what a call in this process prints there, whichever part of the
// program prints it, can then be written to a log in the caller's own form.
// Where the file cannot be made, standard error stays as it is.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::filesystem::path& path);
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  ~StandardErrorCapture();

 private:
  int saved_ = -1;  // standard error as it was
};

// Standard input read to its end, as bytes (no line-ending translation).
// Fails with `file_too_large` as soon as more than `max_bytes` arrive, so a
// runaway writer cannot make the caller hold an unbounded text.
Result<std::string, std::error_code> read_standard_input(std::size_t max_bytes);

// Whether standard input is a terminal: a person at a keyboard, not text
// piped in.
bool standard_input_is_terminal();

// Standard input as a hook handler takes it: read until its end, at most
// until `timeout` has passed; the first `keep_bytes` are kept and the rest
// is read and dropped, so that the writer never meets a closed pipe. A
// terminal gives nothing (nobody is going to type the input).
struct BoundedInput {
  std::string bytes;
  bool over_cap = false;  // more than `keep_bytes` arrived
  bool complete = false;  // the end of the input was reached in time
};
BoundedInput read_standard_input_bounded(std::size_t keep_bytes, std::chrono::milliseconds timeout);

// Whether standard output can no longer be written: closed, or a pipe whose
// reader has gone. Never waits, and writes nothing.
bool standard_output_gone();

// A shared lock on an existing file, held until destruction, by which other
// processes can tell that this process is there (lock_holder). It is taken
// without waiting for another holder (only another process's momentary
// look at the lock is waited out, briefly). The lock belongs to the process, not to this object: the
// process drops it as soon as it closes any other handle to the same file,
// so the process that holds it never opens that file otherwise.
class PresenceLock {
 public:
  // Absent when the file is a symbolic link, cannot be opened, or is locked
  // against readers.
  static std::optional<PresenceLock> take(const std::filesystem::path& file);

 private:
  explicit PresenceLock(int fd) : file_(fd) {}
  OpenFile file_;
};

// The pid of another process holding a lock on the file at `path` (a
// symbolic link there is not followed); absent when nothing is there, no
// other process holds one, or the holder cannot be named. The look opens
// and closes the file, so it drops every lock this process held on it.
std::optional<std::uint32_t> lock_holder(const std::filesystem::path& path);

// Gives the open file `fd` the owner `uid` and group `gid`, as fchown does,
// but leaves a file that has them already as it is: a change to the same
// owner still rewrites the file's metadata. For a file layer that hands the
// files it makes beside a database to the database's owner.
int give_owner(int fd, std::uint32_t uid, std::uint32_t gid);

// Opens `path` as open(2) does with `flags` and `mode`, but never waits: a
// FIFO put where a file should be would hold a reader's open until a writer
// came. A FIFO or a socket found there is not kept: the call fails with
// EINVAL. For a file layer that opens database files and their journals by
// name.
int open_without_waiting(const char* path, int flags, int mode);

// An exclusive advisory lock on a lock file, held until destruction.
class FileLock {
 public:
  // Waits at most `timeout` for the lock; absent when it was not obtained
  // (held elsewhere until the deadline, or the file cannot be opened).
  static std::optional<FileLock> acquire(const std::filesystem::path& lock_file,
                                         std::chrono::milliseconds timeout);

 private:
  explicit FileLock(int fd) : file_(fd) {}
  // Closing the file releases the lock.
  OpenFile file_;
};

}  // namespace kiv::platform
