#pragma once
// What the Windows implementations of the platform layer share (never
// included outside src/platform and its tests): the UTF-16 seam, the owner of
// one handle, the system's error numbers as the program's error codes, and
// the length of a wait. Declared without the system headers, so that only the
// *_win32.cpp files see them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::platform {

// UTF-8 inside the program, UTF-16 at the system's calls: a sequence that is
// not valid on one side becomes U+FFFD on the other.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The first `at_most` arguments of a command line as the C runtime splits
// them into argv, each in UTF-8.
std::vector<std::string> split_command_line(std::wstring_view line, std::size_t at_most);

// A system error number (GetLastError, WSAGetLastError) as an error code: the
// ones the program tells apart as their portable conditions (no such file,
// exists, access, would block, refused, ...), any other as a system code.
std::error_code windows_error(unsigned long code);
// The calling thread's last error, so.
std::error_code last_windows_error();

// One handle, closed when its owner goes. Both the null handle and the
// invalid handle value mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return valid(handle_); }
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(void* handle = nullptr);

  static bool valid(void* handle) { return handle != nullptr && handle != reinterpret_cast<void*>(-1); }

 private:
  void* handle_ = nullptr;
};

// A duration as the milliseconds a wait of the system takes
// (WaitForSingleObject and its kin): a negative one is no wait, and one past
// the longest finite wait (49.7 days) is the longest finite wait. The next
// value up, 0xFFFFFFFF, is INFINITE, which a cast of a long or negative
// duration would give or wrap around to.
unsigned long wait_milliseconds(std::chrono::milliseconds duration);

// 100-nanosecond ticks since 1601 (a FILETIME) as nanoseconds since the Unix
// epoch.
std::int64_t unix_nanos_of_filetime(std::uint64_t ticks);

}  // namespace kiv::platform
