#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

#include "platform/deadline_scale.hpp"
#include "platform/fd_posix.hpp"

namespace kiv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the descriptor gives until its end; `file_too_large` as soon as
// more than `max_bytes` arrive. `expected`, the size of a regular file (0 for
// any other descriptor), sizes the buffer up front.
// As read_to_end, into `out`, which keeps its room from one read to the
// next; for a regular file, read straight into it.
std::error_code read_to_end_into(int fd, std::size_t max_bytes, off_t expected, std::string& out) {
  out.clear();
  // Room for the whole of the file and one byte more, so that the first
  // read already comes back short; growth beyond that in steps.
  std::size_t room = expected > 0 ? std::min(static_cast<std::size_t>(expected), max_bytes) + 1 : 512;
  for (;;) {
    const std::size_t filled = out.size();
    out.resize(filled + room);
    const ssize_t n = ::read(fd, out.data() + filled, room);
    out.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (out.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
    // A regular file reads short only at its end: once it has given at least
    // the size it had when opened, a short read is the end, without one more
    // call to be told so.
    if (expected > 0 && static_cast<std::size_t>(n) < room && out.size() >= static_cast<std::size_t>(expected))
      return {};
    room = 16384;
  }
}

Result<std::string, std::error_code> read_to_end(int fd, std::size_t max_bytes, off_t expected) {
  std::string out;
  if (expected > 0) out.reserve(std::min(static_cast<std::size_t>(expected), max_bytes));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return Err{std::make_error_code(std::errc::file_too_large)};
    out.append(buf, static_cast<std::size_t>(n));
    // A regular file reads short only at its end: once it has given at least
    // the size it had when opened, a short read is the end, without one more
    // call to be told so.
    if (expected > 0 && static_cast<std::size_t>(n) < sizeof buf && out.size() >= static_cast<std::size_t>(expected))
      return out;
  }
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct OpenedFile {
  Fd fd;
  struct stat st {};
};

// Opened without blocking, so that a FIFO put in the file's place cannot
// hang the open, and kept only when it is a regular file. A relative `path`
// is taken from the folder `at`.
Result<OpenedFile, std::error_code> open_regular(int at, const char* path, FinalLink links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FinalLink::Refuse ? O_NOFOLLOW : 0);
  Fd fd(::openat(at, path, flags));
  if (!fd) return Err{errno == ELOOP ? std::make_error_code(std::errc::too_many_symbolic_link_levels) : last_error()};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{last_error()};
  if (S_ISDIR(st.st_mode)) return Err{std::make_error_code(std::errc::is_a_directory)};
  if (!S_ISREG(st.st_mode)) return Err{std::make_error_code(std::errc::invalid_argument)};
  return OpenedFile{std::move(fd), st};
}

Result<std::string, std::error_code> read_regular_file_at(int at, const char* path, std::size_t max_bytes,
                                                          FinalLink links) {
  auto file = open_regular(at, path, links);
  if (!file) return Err{file.error()};
  if (static_cast<std::uintmax_t>(file->st.st_size) > max_bytes)
    return Err{std::make_error_code(std::errc::file_too_large)};
  return read_to_end(file->fd.get(), max_bytes, file->st.st_size);
}

std::error_code read_regular_file_into_at(int at, const char* path, std::size_t max_bytes, FinalLink links,
                                          std::string& out) {
  auto file = open_regular(at, path, links);
  if (!file) return file.error();
  if (static_cast<std::uintmax_t>(file->st.st_size) > max_bytes) return std::make_error_code(std::errc::file_too_large);
  return read_to_end_into(file->fd.get(), max_bytes, file->st.st_size, out);
}

struct flock whole_file_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  return lock;
}

std::optional<std::uint32_t> lock_holder_at(int at, const char* path) {
  // Opened without blocking and never read: a FIFO or device there is
  // asked about its locks, nothing more.
  Fd fd(::openat(at, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A write lock would be refused by any lock another process holds; the
  // look names one of them. This process's own locks never refuse it.
  struct flock probe = whole_file_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  // A holder in another pid namespace shows as 0; an open file
  // description's lock as -1. Neither names a process here.
  if (probe.l_pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(probe.l_pid);
}

void each_folder_name_at(int at, const char* path, void (*take)(void*, std::string_view), void* taker) {
  Fd folder(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  // Read straight from the folder: a listing opens one folder per perch, and
  // the C library's directory stream would add a look and two flag changes
  // to each open, and a buffer of its own.
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::getdents64(folder.get(), buffer, sizeof buffer);
    if (got <= 0) break;  // the end, or a failure that ends the listing
    // Each record is read field by field from the bytes the kernel wrote.
    for (ssize_t at_byte = 0; at_byte < got;) {
      const char* record = buffer + at_byte;
      unsigned short length = 0;
      unsigned char type = DT_UNKNOWN;
      std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
      std::memcpy(&type, record + offsetof(dirent64, d_type), sizeof type);
      if (length == 0) break;
      at_byte += length;
      const char* name_bytes = record + offsetof(dirent64, d_name);
      const std::string_view name = name_bytes;
      if (name == "." || name == "..") continue;
      bool is_folder = type == DT_DIR;
      // A link, or an entry of a file system that gives no types, is looked at.
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st {};
        is_folder = ::fstatat(folder.get(), name_bytes, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_folder) take(taker, name);
    }
  }
}

std::vector<std::string> folder_names_at(int at, const char* path) {
  std::vector<std::string> names;
  each_folder_name_at(
      at, path, [](void* out, std::string_view name) { static_cast<std::vector<std::string>*>(out)->emplace_back(name); },
      &names);
  return names;
}

}  // namespace

Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       FinalLink links) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes, links);
}

namespace {

std::int64_t nanos_of(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

FileVersion version_of(const struct stat& st) {
  return FileVersion{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::uint64_t>(st.st_size), nanos_of(st.st_mtim)};
}

std::chrono::system_clock::time_point time_point_of(std::int64_t secs, std::int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

}  // namespace

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return version_of(st);
}

Result<VersionedText, std::error_code> read_regular_file_versioned(const std::filesystem::path& path,
                                                                   std::size_t max_bytes, FinalLink links) {
  auto file = open_regular(AT_FDCWD, path.c_str(), links);
  if (!file) return Err{file.error()};
  const struct stat& st = file->st;
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Err{std::make_error_code(std::errc::file_too_large)};
  auto text = read_to_end(file->fd.get(), max_bytes, st.st_size);
  if (!text) return Err{text.error()};
  return VersionedText{std::move(*text), version_of(st)};
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  return folder_names_at(AT_FDCWD, dir.c_str());
}

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    FileTimes times{std::nullopt, time_point_of(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec)};
    // Not every file system records a creation time.
    if ((stx.stx_mask & STATX_BTIME) != 0) times.born = time_point_of(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    return times;
  }
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTimes{std::nullopt, time_point_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

Result<RegularFileReader, std::error_code> RegularFileReader::open(const std::filesystem::path& path,
                                                                   FinalLink links) {
  auto file = open_regular(AT_FDCWD, path.c_str(), links);
  if (!file) return Err{file.error()};
  return RegularFileReader(file->fd.release());
}

Result<std::size_t, std::error_code> RegularFileReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(file_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err{last_error()};
  }
}

Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path) {
  return read_regular_file(path, RECORD_FILE_MAX_BYTES, FinalLink::Refuse);
}

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  return read_regular_file(path, TEXT_FILE_MAX_BYTES, FinalLink::Refuse);
}

std::optional<OpenFolder> OpenFolder::open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return OpenFolder(fd);
}

Result<std::string, std::error_code> OpenFolder::read_record_file(const std::string& relative) const {
  return read_regular_file_at(file_.get(), relative.c_str(), RECORD_FILE_MAX_BYTES, FinalLink::Refuse);
}

std::error_code OpenFolder::read_record_file_into(const std::string& relative, std::string& out) const {
  return read_regular_file_into_at(file_.get(), relative.c_str(), RECORD_FILE_MAX_BYTES, FinalLink::Refuse, out);
}

bool OpenFolder::exists(const std::string& relative) const {
  struct stat st {};
  return ::fstatat(file_.get(), relative.c_str(), &st, 0) == 0;
}

bool OpenFolder::entry_exists(const std::string& relative) const {
  struct stat st {};
  return ::fstatat(file_.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void OpenFolder::each_folder_name(const std::string& relative, void (*take)(void*, std::string_view),
                                  void* taker) const {
  each_folder_name_at(file_.get(), relative.c_str(), take, taker);
}

std::vector<std::string> OpenFolder::folder_names(const std::string& relative) const {
  return folder_names_at(file_.get(), relative.c_str());
}

std::optional<std::uint32_t> OpenFolder::lock_holder(const std::string& relative) const {
  return lock_holder_at(file_.get(), relative.c_str());
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool owned_by_effective_user(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

namespace {

void narrow_one(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
  // Never through a link that replaced the entry since the look.
  (void)::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
}

// narrow_one for every entry below the open folder `dir` (which this takes
// over), by names relative to it: no path is built or walked again per entry.
// Links are neither narrowed nor followed; a folder that cannot be read is
// passed over.
void narrow_below(int dir) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    // Never through a link that replaced the entry since the look.
    if ((st.st_mode & 077) != 0) (void)::fchmodat(dir, name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
    if (!S_ISDIR(st.st_mode)) continue;
    const int below = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (below >= 0) narrow_below(below);
  }
  ::closedir(listing);
}

}  // namespace

void narrow_permissions(const std::filesystem::path& root) {
  narrow_one(root);
  // The home itself may be reached through a link.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir >= 0) narrow_below(dir);
}

Result<std::string, std::error_code> read_standard_input(std::size_t max_bytes) {
  return read_to_end(STDIN_FILENO, max_bytes, 0);
}

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

BoundedInput read_standard_input_bounded(std::size_t keep_bytes, std::chrono::milliseconds timeout) {
  BoundedInput input;
  if (standard_input_is_terminal()) {
    input.complete = true;
    return input;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return input;
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return input;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return input;
    }
    if (n == 0) {
      input.complete = true;
      return input;
    }
    const auto got = static_cast<std::size_t>(n);
    const std::size_t room = keep_bytes - std::min(keep_bytes, input.bytes.size());
    if (got > room && !input.over_cap) {
      input.over_cap = true;
      std::string().swap(input.bytes);
    }
    if (!input.over_cap) input.bytes.append(buf, got);
  }
}

namespace {

int open_log(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

}  // namespace

bool append_to_log(const std::filesystem::path& path, std::string_view text) {
  const int fd = open_log(path);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  return ::close(fd) == 0 && ok;
}

bool redirect_standard_error_to_log(const std::filesystem::path& path) {
  const int fd = open_log(path);
  if (fd < 0) return false;
  // Writes to the log may wait like any file write.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
}

StandardErrorCapture::StandardErrorCapture(const std::filesystem::path& path) {
  std::fflush(stderr);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_ >= 0 && ::dup2(fd, STDERR_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
  ::close(fd);
}

StandardErrorCapture::~StandardErrorCapture() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  (void)::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view data, bool synced) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  bool ok = write_all(fd, data) && (!synced || ::fdatasync(fd) == 0);
  std::error_code ec = ok ? std::error_code{} : last_error();
  if (::close(fd) != 0 && ok) ec = last_error();
  if (ec) ::unlink(path.c_str());
  return ec;
}

std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) return last_error();
  return {};
}

std::error_code sync_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::error_code append_to_file(const std::filesystem::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  for (;;) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) != data.size()) return std::make_error_code(std::errc::io_error);
    return {};
  }
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::optional<PresenceLock> PresenceLock::take(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A record lock, not a whole-file flock: only a record lock names its
  // holder to those who ask.
  struct flock shared = whole_file_lock(F_RDLCK);
  if (::fcntl(fd.get(), F_SETLK, &shared) != 0) return std::nullopt;
  return PresenceLock(fd.release());
}

std::optional<std::uint32_t> lock_holder(const std::filesystem::path& path) {
  return lock_holder_at(AT_FDCWD, path.c_str());
}

// Handed to a C library as its fchown: the types must be the same.
static_assert(std::is_same_v<uid_t, std::uint32_t> && std::is_same_v<gid_t, std::uint32_t>);

int give_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return 0;
  return ::fchown(fd, uid, gid);
}

int open_without_waiting(const char* path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // The flag stays: regular files and folders, what such a layer opens,
  // ignore it.
  return fd;
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                          std::chrono::milliseconds timeout) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(timeout);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::close(fd);
  return std::nullopt;
}


bool standard_output_gone() {
  pollfd entry{STDOUT_FILENO, 0, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kiv::platform
