#pragma once
// The Dazeza wrapper's log, `<home>/logs_latest/psyche-wrapper-<self>.log`:
// the wrapper runs detached, and this file is its only record of what it
// did. Writing to it never fails the wrapper: a line that cannot be written
// is lost.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::wrapper {

class WrapperLog {
 public:
  WrapperLog() = default;
  explicit WrapperLog(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // "[HH:MM:SS] <text>", local time, one append per line.
  void line(std::string_view text) const;
  // The header as a line, then each line of the body as ">>>  <line>" (a
  // carriage return at a line's end dropped, none added after a final line
  // feed); a blank body as ">>>  (empty)".
  void block(std::string_view header, std::string_view body) const;

 private:
  std::filesystem::path path_;
};

// The body lines of `block`, without the header.
std::string block_body(std::string_view body);

}  // namespace kiv::wrapper
