#include "platform/fs.hpp"

#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/deadline_scale.hpp"
#include "platform/handle_win32.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Every file the program opens lets others read, write, rename and delete
// it meanwhile, as a POSIX file does: a reader never stops a writer's
// replacement of the file it reads.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The C library's descriptor of a handle: the classes of the header keep
// descriptors, as on POSIX systems, and close them with the handle.
int descriptor_of(Handle handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
  if (fd >= 0) handle.release();
  return fd;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A file being replaced at this moment refuses opens for a moment (its old
// self is deleted while the new one takes its name): the open is retried
// for that moment, with a deadline.
Handle open_for_reading(const fs::path& path, FinalLink links) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == FinalLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::milliseconds(500));
  for (;;) {
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (h) return h;
    const DWORD error = ::GetLastError();
    constexpr DWORD ERROR_DELETE_PENDING_ = 303;
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_DELETE_PENDING_) ||
        std::chrono::steady_clock::now() >= deadline) {
      ::SetLastError(error);
      return h;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Opened {
  Handle handle;
  BY_HANDLE_FILE_INFORMATION info{};
  std::uint64_t size() const { return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow; }
};

// Opened for reading and kept only when it is a regular file on a disk.
Result<Opened, std::error_code> open_regular(const fs::path& path, FinalLink links) {
  Opened file{open_for_reading(path, links)};
  if (!file.handle) return Err{last_windows_error()};
  if (!::GetFileInformationByHandle(file.handle.get(), &file.info)) return Err{last_windows_error()};
  if (links == FinalLink::Refuse && (file.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Err{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
  if ((file.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Err{std::make_error_code(std::errc::is_a_directory)};
  if (::GetFileType(file.handle.get()) != FILE_TYPE_DISK) return Err{std::make_error_code(std::errc::invalid_argument)};
  return file;
}

// Everything the handle gives until its end (or a broken pipe, the end of
// a pipe), `file_too_large` past `max_bytes`.
std::error_code read_to_end_into(HANDLE handle, std::size_t max_bytes, std::uint64_t expected, std::string& out) {
  out.clear();
  if (expected > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, max_bytes)));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buf, sizeof buf, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {};
      return windows_error(error);
    }
    if (n == 0) return {};
    if (n > max_bytes - out.size()) return std::make_error_code(std::errc::file_too_large);
    out.append(buf, n);
  }
}

Result<std::string, std::error_code> read_opened(const Opened& file, std::size_t max_bytes) {
  if (file.size() > max_bytes) return Err{std::make_error_code(std::errc::file_too_large)};
  std::string out;
  if (auto ec = read_to_end_into(file.handle.get(), max_bytes, file.size(), out)) return Err{ec};
  return out;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::int64_t nanos_of(const FILETIME& ft) {
  return unix_nanos_of_filetime((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

std::chrono::system_clock::time_point time_point_of(const FILETIME& ft) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos_of(ft))));
}

FileVersion version_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileVersion{identity_of(info), (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                     nanos_of(info.ftLastWriteTime)};
}

// Writes all of `data`, in pieces whose size a write's DWORD can hold: a
// piece takes up to a gibibyte, so that anything less is one write (an
// append of it cannot interleave with another's).
std::error_code write_all(HANDLE handle, std::string_view data) {
  constexpr std::size_t PIECE_BYTES = std::size_t{1} << 30;
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD piece = static_cast<DWORD>(std::min(data.size(), PIECE_BYTES));
    if (!::WriteFile(handle, data.data(), piece, &n, nullptr)) return last_windows_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(n);
  }
  return {};
}

// The folder an open folder names, for the calls that take a path. The
// failure is the system's error, never an empty path: a relative name joined
// to that would name an entry of the current folder.
Result<fs::path, std::error_code> folder_path(int fd) {
  HANDLE h = handle_of(fd);
  wchar_t buffer[32768];
  const DWORD n = ::GetFinalPathNameByHandleW(h, buffer, sizeof buffer / sizeof buffer[0], FILE_NAME_NORMALIZED);
  if (n == 0) return Err{last_windows_error()};
  if (n >= sizeof buffer / sizeof buffer[0]) return Err{std::make_error_code(std::errc::filename_too_long)};
  // The final path comes in its verbatim form, in which nothing is
  // normalised: the usual form lets the relative names joined to it use
  // either slash.
  std::wstring path(buffer, n);
  if (path.starts_with(L"\\\\?\\UNC\\")) path = L"\\" + path.substr(7);
  else if (path.starts_with(L"\\\\?\\")) path = path.substr(4);
  return fs::path(path);
}

// The entry at the caller's relative name below an open folder, the name in
// the system's own separators.
Result<fs::path, std::error_code> entry_path(int fd, const std::string& relative) {
  auto folder = folder_path(fd);
  if (!folder) return Err{folder.error()};
  return *folder / fs::path(widen(relative)).make_preferred();
}

void each_folder_name_in(const fs::path& dir, void (*take)(void*, std::string_view), void* taker) {
  WIN32_FIND_DATAW entry{};
  Handle search;
  HANDLE found = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    // A link to a folder counts when it leads to one.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      std::error_code ec;
      if (!fs::is_directory(dir / name, ec)) continue;
    }
    take(taker, narrow(name));
  } while (::FindNextFileW(found, &entry));
  ::FindClose(found);
}

std::vector<std::string> folder_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  each_folder_name_in(
      dir, [](void* out, std::string_view name) { static_cast<std::vector<std::string>*>(out)->emplace_back(name); },
      &names);
  return names;
}

// The presence lock and its holder: a shared lock on one byte far past any
// content (a lock on Windows keeps others from reading what it covers), and
// one more byte for every set bit of the holder's pid, so that whoever asks
// can read the pid back from the locks it cannot take. A byte's lock is seen
// only by trying to take it, exclusively, for a moment; and such a try, while
// it lasts, makes a taker's shared lock on that byte fail and looks to a
// second reader like a holder's lock. So:
// - readers take turns, each holding READERS_BYTE while it reads;
// - a taker locks its pid's bytes first and the presence byte last, and
//   tries each again while a reader's look holds it, up to a short
//   deadline: whoever sees the presence byte held finds the whole pid;
// - a holder's locks all go at once, with its handle (when it lets go or
//   ends), so no reader sees half of them gone;
// - a reader reads the pid twice, the presence byte held before, between and
//   after, and takes it when both readings agree: a holder that went and
//   another that came within one reading would have torn it.
constexpr std::uint64_t PRESENCE_BYTE = std::uint64_t{1} << 62;
constexpr std::uint64_t READERS_BYTE = PRESENCE_BYTE - 1;
constexpr std::uint64_t pid_byte(int bit) { return PRESENCE_BYTE + 1 + static_cast<std::uint64_t>(bit); }
// How long a taker waits out a reader's look at a byte, and a reader waits
// for the reader before it: a look lasts two system calls and a reading a
// hundred or so, so this is only ever reached by a process stopped in the
// middle of one.
constexpr std::chrono::milliseconds LOCK_LOOK_DEADLINE{500};
// Readings of a holder's pid before a reader gives up on two that agree.
constexpr int HOLDER_READINGS = 4;

bool lock_byte(HANDLE h, std::uint64_t at, bool exclusive) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(h, flags, 0, 1, 0, &where) != 0;
}

void unlock_byte(HANDLE h, std::uint64_t at) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  ::UnlockFileEx(h, 0, 1, 0, &where);
}

std::chrono::steady_clock::time_point lock_look_deadline() {
  return std::chrono::steady_clock::now() + scaled_deadline(LOCK_LOOK_DEADLINE);
}

// lock_byte, tried again while another process holds the byte, until
// `deadline`.
bool lock_byte_by(HANDLE h, std::uint64_t at, bool exclusive, std::chrono::steady_clock::time_point deadline) {
  for (int tries = 0;; ++tries) {
    if (lock_byte(h, at, exclusive)) return true;
    if (::GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) return false;
    // A look ends within a system call: the first tries come at once.
    if (tries < 16)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

enum class ByteLock { Free, Held, Unknown };

// Whether another handle holds a lock on the byte, by a look that takes and
// drops it.
ByteLock look_at_byte(HANDLE h, std::uint64_t at) {
  if (lock_byte(h, at, true)) {
    unlock_byte(h, at);
    return ByteLock::Free;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? ByteLock::Held : ByteLock::Unknown;
}

// The pid the holder's bytes spell; absent when a byte cannot be looked at.
std::optional<std::uint32_t> read_holder_pid(HANDLE h) {
  std::uint32_t pid = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const ByteLock state = look_at_byte(h, pid_byte(bit));
    if (state == ByteLock::Unknown) return std::nullopt;
    if (state == ByteLock::Held) pid |= std::uint32_t{1} << bit;
  }
  return pid;
}

std::optional<std::uint32_t> lock_holder_of(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  // The turn is given back with the handle.
  if (!lock_byte_by(file.get(), READERS_BYTE, true, lock_look_deadline())) return std::nullopt;
  if (look_at_byte(file.get(), PRESENCE_BYTE) != ByteLock::Held) return std::nullopt;
  std::optional<std::uint32_t> before;
  for (int reading = 0; reading < HOLDER_READINGS; ++reading) {
    const auto pid = read_holder_pid(file.get());
    if (!pid || look_at_byte(file.get(), PRESENCE_BYTE) != ByteLock::Held) return std::nullopt;
    if (before == pid) return *pid == 0 ? std::nullopt : pid;
    before = pid;
  }
  return std::nullopt;
}

Handle open_log(const fs::path& path) {
  return Handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<std::string, std::error_code> read_regular_file(const fs::path& path, std::size_t max_bytes, FinalLink links) {
  auto file = open_regular(path, links);
  if (!file) return Err{file.error()};
  return read_opened(*file, max_bytes);
}

Result<std::string, std::error_code> read_record_file(const fs::path& path) {
  return read_regular_file(path, RECORD_FILE_MAX_BYTES, FinalLink::Refuse);
}

Result<std::string, std::error_code> read_text_file(const fs::path& path) {
  return read_regular_file(path, TEXT_FILE_MAX_BYTES, FinalLink::Refuse);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return identity_of(info);
}

namespace {

// The user this process runs as, read from its token once.
const std::vector<unsigned char>& own_user_sid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      out.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

}  // namespace

bool owned_by_effective_user(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Handle h(::CreateFileW(path.c_str(), READ_CONTROL, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  const auto& own = own_user_sid();
  const bool same = owner != nullptr && !own.empty() &&
                    ::EqualSid(owner, const_cast<unsigned char*>(own.data()));
  ::LocalFree(descriptor);
  return same;
}

std::optional<FileVersion> file_version(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return version_of(info);
}

Result<VersionedText, std::error_code> read_regular_file_versioned(const fs::path& path, std::size_t max_bytes,
                                                                   FinalLink links) {
  auto file = open_regular(path, links);
  if (!file) return Err{file.error()};
  auto text = read_opened(*file, max_bytes);
  if (!text) return Err{text.error()};
  return VersionedText{std::move(*text), version_of(file->info)};
}

std::vector<std::string> folder_names(const fs::path& dir) { return folder_names_in(dir); }

std::optional<FileTimes> file_times(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return FileTimes{time_point_of(data.ftCreationTime), time_point_of(data.ftLastWriteTime)};
}

// The home lies under the user's own profile, whose access list already
// keeps other users out; files made there inherit it.
void narrow_permissions(const fs::path&) {}

Result<RegularFileReader, std::error_code> RegularFileReader::open(const fs::path& path, FinalLink links) {
  auto file = open_regular(path, links);
  if (!file) return Err{file.error()};
  const int fd = descriptor_of(std::move(file->handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Err{std::make_error_code(std::errc::too_many_files_open)};
  return RegularFileReader(fd);
}

Result<std::size_t, std::error_code> RegularFileReader::read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 30));
  if (!::ReadFile(handle_of(file_.get()), buffer.data(), piece, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return Err{last_windows_error()};
  }
  return static_cast<std::size_t>(n);
}

std::optional<OpenFolder> OpenFolder::open(const fs::path& dir) {
  Handle h(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::nullopt;
  const int fd = descriptor_of(std::move(h), _O_RDONLY);
  if (fd < 0) return std::nullopt;
  return OpenFolder(fd);
}

// Windows has no calls relative to an open folder: the folder held open
// keeps its path from being removed, and each entry is reached through it.
// Where that path cannot be had, the entry counts as one that cannot be
// looked at.
Result<std::string, std::error_code> OpenFolder::read_record_file(const std::string& relative) const {
  auto path = entry_path(file_.get(), relative);
  if (!path) return Err{path.error()};
  return kiv::platform::read_record_file(*path);
}

std::error_code OpenFolder::read_record_file_into(const std::string& relative, std::string& out) const {
  auto text = read_record_file(relative);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

bool OpenFolder::exists(const std::string& relative) const {
  auto path = entry_path(file_.get(), relative);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

bool OpenFolder::entry_exists(const std::string& relative) const {
  auto path = entry_path(file_.get(), relative);
  return path && kiv::platform::entry_exists(*path);
}

std::vector<std::string> OpenFolder::folder_names(const std::string& relative) const {
  auto path = entry_path(file_.get(), relative);
  if (!path) return {};
  return folder_names_in(*path);
}

void OpenFolder::each_folder_name(const std::string& relative, void (*take)(void*, std::string_view),
                                  void* taker) const {
  if (auto path = entry_path(file_.get(), relative)) each_folder_name_in(*path, take, taker);
}

std::optional<std::uint32_t> OpenFolder::lock_holder(const std::string& relative) const {
  auto path = entry_path(file_.get(), relative);
  if (!path) return std::nullopt;
  return lock_holder_of(*path);
}

std::error_code create_file_exclusive(const fs::path& path, std::string_view data, bool synced) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_windows_error();
  std::error_code ec = write_all(h.get(), data);
  if (!ec && synced && !::FlushFileBuffers(h.get())) ec = last_windows_error();
  h.reset();
  if (ec) ::DeleteFileW(path.c_str());
  return ec;
}

std::error_code link_file(const fs::path& existing, const fs::path& name) {
  if (!::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr)) return last_windows_error();
  return {};
}

// A folder's entries reach the disk with the files' own metadata on NTFS;
// a folder cannot be opened for flushing.
std::error_code sync_folder(const fs::path& dir) {
  if (::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) return last_windows_error();
  return {};
}

std::error_code append_to_file(const fs::path& path, std::string_view data) {
  Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_windows_error();
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return std::make_error_code(std::errc::invalid_argument);
  return write_all(h.get(), data);
}

namespace {

// A rename over the target through the handle of the file, with POSIX
// semantics: the name moves even while others have the target open.
bool rename_by_handle(const fs::path& from, const fs::path& to) {
  Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  const std::wstring target = to.wstring();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS,
  // through the Ex class (22); the flags share the place of ReplaceIfExists.
  info->Flags = 0x1 | 0x2;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(h.get(), FILE_RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

// MoveFileExW over the target. A target that another process has open is
// not replaced by it, even when that process shares the file's deletion:
// the rename through the file's handle with POSIX semantics is tried then,
// where the system has it, and otherwise the rename is retried, with a
// deadline, until the readers let go (readers of the program hold a file
// for one read). Nothing else replaces it: any other way (ReplaceFileW
// among them) leaves a moment without the file, in which a reader would
// find nothing there. At the deadline the refusal is the error.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::seconds(2));
  bool posix_rename = true;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION)
      return windows_error(error);
    if (error == ERROR_ACCESS_DENIED && posix_rename) {
      if (rename_by_handle(from, to)) return {};
      posix_rename = false;  // not on this system: not asked again
    }
    if (std::chrono::steady_clock::now() >= deadline) return windows_error(error);
    // Readers that keep coming leave only short gaps between them: each is
    // looked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool append_to_log(const fs::path& path, std::string_view text) {
  Handle h = open_log(path);
  return h && !write_all(h.get(), text);
}

bool redirect_standard_error_to_log(const fs::path& path) {
  Handle h = open_log(path);
  if (!h) return false;
  HANDLE log = h.get();
  const int fd = descriptor_of(std::move(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) return false;
  // The C library's standard error and the system's, for this process and
  // the children it starts.
  const bool ok = ::_dup2(fd, 2) == 0;
  if (ok) ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  ::_close(fd);
  (void)log;
  return ok;
}

StandardErrorCapture::StandardErrorCapture(const fs::path& path) {
  std::fflush(stderr);
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) return;
  const int fd = descriptor_of(std::move(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) return;
  saved_ = ::_dup(2);
  if (saved_ >= 0 && ::_dup2(fd, 2) != 0) {
    ::_close(saved_);
    saved_ = -1;
  }
  if (saved_ >= 0) ::SetStdHandle(STD_ERROR_HANDLE, handle_of(2));
  ::_close(fd);
}

StandardErrorCapture::~StandardErrorCapture() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  if (::_dup2(saved_, 2) == 0) ::SetStdHandle(STD_ERROR_HANDLE, handle_of(2));
  ::_close(saved_);
}

Result<std::string, std::error_code> read_standard_input(std::size_t max_bytes) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  if (auto ec = read_to_end_into(in, max_bytes, 0, out)) return Err{ec};
  return out;
}

bool standard_input_is_terminal() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && ::GetFileType(in) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(in, &mode);
}

// A pipe is looked into (PeekNamedPipe) until something is there, its end,
// or the deadline: a read is only made of what is there, so it never waits.
BoundedInput read_standard_input_bounded(std::size_t keep_bytes, std::chrono::milliseconds timeout) {
  BoundedInput input;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE || standard_input_is_terminal()) {
    input.complete = true;
    return input;
  }
  const bool is_pipe = ::GetFileType(in) == FILE_TYPE_PIPE;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    DWORD ask = sizeof buf;
    if (is_pipe) {
      DWORD available = 0;
      if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
        input.complete = ::GetLastError() == ERROR_BROKEN_PIPE;
        return input;
      }
      if (available == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return input;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ask = std::min<DWORD>(available, sizeof buf);
    }
    DWORD n = 0;
    if (!::ReadFile(in, buf, ask, &n, nullptr)) {
      input.complete = ::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF;
      return input;
    }
    if (n == 0) {
      input.complete = true;
      return input;
    }
    const std::size_t room = keep_bytes - std::min(keep_bytes, input.bytes.size());
    if (n > room && !input.over_cap) {
      input.over_cap = true;
      std::string().swap(input.bytes);
    }
    if (!input.over_cap) input.bytes.append(buf, n);
  }
}

// A write of nothing to a pipe whose reader has gone fails.
bool standard_output_gone() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return true;
  if (::GetFileType(out) != FILE_TYPE_PIPE) return false;
  // A look at the pipe (PeekNamedPipe) needs read access, which a write end
  // lacks: it fails whether or not the reader is there.
  DWORD written = 0;
  if (::WriteFile(out, "", 0, &written, nullptr)) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

std::optional<PresenceLock> PresenceLock::take(const fs::path& file) {
  Handle h(::CreateFileW(file.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::nullopt;
  // The pid before the presence (see PRESENCE_BYTE); a take that fails
  // halfway leaves nothing behind, its locks going with the handle.
  const auto deadline = lock_look_deadline();
  const std::uint32_t pid = ::GetCurrentProcessId();
  for (int bit = 0; bit < 32; ++bit)
    if (((pid >> bit) & 1u) != 0 && !lock_byte_by(h.get(), pid_byte(bit), false, deadline)) return std::nullopt;
  if (!lock_byte_by(h.get(), PRESENCE_BYTE, false, deadline)) return std::nullopt;
  const int fd = descriptor_of(std::move(h), _O_RDONLY);
  if (fd < 0) return std::nullopt;
  return PresenceLock(fd);
}

std::optional<std::uint32_t> lock_holder(const fs::path& path) { return lock_holder_of(path); }

// SQLite's POSIX file layer, which these serve, is not built on Windows;
// they are never called there.
int give_owner(int, std::uint32_t, std::uint32_t) { return 0; }

int open_without_waiting(const char*, int, int) {
  errno = ENOSYS;
  return -1;
}

std::optional<FileLock> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds timeout) {
  Handle h(::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(timeout);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The whole file and beyond, as far as a lock reaches.
    OVERLAPPED whole{};
    if (::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
      const int fd = descriptor_of(std::move(h), _O_RDWR);
      if (fd < 0) return std::nullopt;
      return FileLock(fd);
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace kiv::platform
