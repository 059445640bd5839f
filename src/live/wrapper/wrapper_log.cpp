/*
 * Writes a wrapper's log: lines stamped with the local time and blocks whose body lines each carry
 * a ">>>  " prefix. A log with an empty path writes nothing, and append failures are ignored.
 */
#include "live/wrapper/wrapper_log.hpp"

#include <fmt/format.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace kiv::wrapper {

void WrapperLog::line(std::string_view text) const {
  if (path_.empty()) return;
  // Only hour, minute and second are stamped, with no date.
  const CivilTime now = platform::local_time(platform::unix_now());
  (void)platform::append_to_log(path_,
                                fmt::format("[{:02}:{:02}:{:02}] {}\n", now.hour, now.minute, now.second, text));
}

void WrapperLog::block(std::string_view header, std::string_view body) const {
  line(header);
  if (path_.empty()) return;
  (void)platform::append_to_log(path_, block_body(body));
}

// For example, "a\nb" becomes ">>>  a\n>>>  b\n"; a body of only whitespace becomes the single
// line ">>>  (empty)".
std::string block_body(std::string_view body) {
  if (trim(body).empty()) return ">>>  (empty)\n";
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 8);
  for (std::string_view line : split_lines(body)) out.append(">>>  ").append(line).push_back('\n');
  return out;
}

}  // namespace kiv::wrapper
