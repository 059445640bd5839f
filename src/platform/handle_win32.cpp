/*
 * Provides Win32 helpers for the rest of the platform layer: UTF-8/UTF-16 string conversion,
 * translation of Windows and Winsock error numbers into std::error_code, an owning handle wrapper,
 * wait-timeout clamping, FILETIME-to-Unix time conversion and command-line splitting. The
 * functions share no state. The splitter produces UTF-16 pieces and converts each one back to
 * UTF-8 with narrow, so its output lines up with the rest of the UTF-8 string API.
 */
#include "platform/handle_win32.hpp"

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cerrno>

namespace kiv::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call passes a null buffer to learn the output length, and the second call fills a
  // buffer of exactly that size; empty input returns before either call is made with a zero
  // length.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Known codes become generic std::errc values, so callers can compare against portable conditions;
// several Windows and Winsock codes share one target, e.g. ERROR_BROKEN_PIPE, ERROR_NO_DATA and
// WSAESHUTDOWN all give broken_pipe.
std::error_code windows_error(unsigned long code) {
  const auto portable = [](std::errc e) { return std::make_error_code(e); };
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return portable(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return portable(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
      return portable(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return portable(std::errc::device_or_resource_busy);
    case ERROR_DIRECTORY:
      return portable(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return portable(std::errc::directory_not_empty);
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return portable(std::errc::broken_pipe);
    case ERROR_INVALID_HANDLE:
      return portable(std::errc::bad_file_descriptor);
    case ERROR_INVALID_PARAMETER:
      return portable(std::errc::invalid_argument);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return portable(std::errc::not_enough_memory);
    case ERROR_DISK_FULL:
      return portable(std::errc::no_space_on_device);
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:
      return portable(std::errc::timed_out);
    case WSAEWOULDBLOCK:
      return portable(std::errc::resource_unavailable_try_again);
    case WSAEINPROGRESS:
      return portable(std::errc::operation_in_progress);
    case WSAECONNREFUSED:
      return portable(std::errc::connection_refused);
    case WSAECONNRESET:
      return portable(std::errc::connection_reset);
    case WSAECONNABORTED:
      return portable(std::errc::connection_aborted);
    case WSAENOTCONN:
      return portable(std::errc::not_connected);
    case WSAESHUTDOWN:
      return portable(std::errc::broken_pipe);
    case WSAEADDRNOTAVAIL:
      return portable(std::errc::address_not_available);
    case WSAEADDRINUSE:
      return portable(std::errc::address_in_use);
    case WSAENETUNREACH:
      return portable(std::errc::network_unreachable);
    case WSAEHOSTUNREACH:
      return portable(std::errc::host_unreachable);
    case WSAEINTR:
      return portable(std::errc::interrupted);
    case WSAENOTSOCK:
    case WSAEBADF:
      return portable(std::errc::bad_file_descriptor);
    case WSAEMFILE:
      return portable(std::errc::too_many_files_open);
    default:
      // Unlisted codes keep their raw number under the system category, so their message text
      // still comes from Windows.
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code last_windows_error() { return windows_error(::GetLastError()); }

// The wrapper owns the handle: the old one is closed only when valid() accepts it, and the new
// value is stored without being checked.
void Handle::reset(void* handle) {
  if (valid(handle_)) ::CloseHandle(handle_);
  handle_ = handle;
}

unsigned long wait_milliseconds(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds::rep LONGEST_FINITE = INFINITE - 1;
  // Negative durations become 0, so the wait only polls, and long ones stop one below INFINITE so
  // a finite duration never waits forever; e.g. -3 ms gives 0 and 5000 ms stays 5000.
  return static_cast<unsigned long>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, LONGEST_FINITE));
}

std::int64_t unix_nanos_of_filetime(std::uint64_t ticks) {
  constexpr std::uint64_t TICKS_1601_TO_1970 = 116444736000000000ULL;
  // FILETIME counts 100 ns ticks from an earlier epoch; subtracting the offset and multiplying by
  // 100 gives nanoseconds, e.g. offset + 10 ticks gives 1000 ns.
  return (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(TICKS_1601_TO_1970)) * 100;
}

// The arguments of a command line as the C runtime splits them.
std::vector<std::string> split_command_line(std::wstring_view line, std::size_t at_most) {
  std::vector<std::string> args;
  std::size_t i = 0;
  bool first = true;
  // Once at_most arguments are collected, the rest of the line is ignored.
  while (args.size() < at_most) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    if (first) {
      // The program name: quotes group, backslashes are plain.
      while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
        if (line[i] == L'"') quoted = !quoted;
        else arg += line[i];
        ++i;
      }
      first = false;
    } else {
      while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == L'\\') ++backslashes, ++i;
        // Before a quote, each pair of backslashes yields one; an odd count makes the quote
        // literal, e.g. three backslashes then a quote give one backslash plus a quote, while two
        // give one backslash and toggle quoting.
        if (i < line.size() && line[i] == L'"') {
          arg.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            arg += L'"';
          } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
            arg += L'"';
            ++i;
          } else {
            quoted = !quoted;
          }
          ++i;
        } else {
          arg.append(backslashes, L'\\');
          // The run may have ended at whitespace or at the end of the line, so the character is
          // only taken if it still belongs to the argument.
          if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) arg += line[i++];
        }
      }
    }
    // An argument written as a lone pair of quotes still yields an empty string here.
    args.push_back(narrow(arg));
  }
  return args;
}

}  // namespace kiv::platform
