#pragma once
// What the Windows implementations of the platform layer share (never
// included outside src/platform): the UTF-16 seam, the owner of one handle,
// and the system's error numbers as the program's error codes. Declared
// without the system headers, so that only the *_win32.cpp files see them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::platform {

// UTF-8 inside the program, UTF-16 at the system's calls: a sequence that is
// not valid on one side becomes U+FFFD on the other.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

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

// 100-nanosecond ticks since 1601 (a FILETIME) as nanoseconds since the Unix
// epoch.
std::int64_t unix_nanos_of_filetime(std::uint64_t ticks);

}  // namespace kiv::platform
