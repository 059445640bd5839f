#include "live/wrapper/markers.hpp"

#include <unordered_map>

#include "base/text.hpp"

namespace kiv::wrapper {
namespace {

bool is_name_start(char c) { return c >= 'A' && c <= 'Z'; }
bool is_name_char(char c) { return is_name_start(c) || c == '_'; }

// The length of the name of a tag `<NAME>` that starts right after `at`
// (the position after '<' or "</"); 0 when there is none.
size_t tag_name_length(std::string_view text, size_t at) {
  if (at >= text.size() || !is_name_start(text[at])) return 0;
  size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end >= text.size() || text[end] != '>') return 0;
  return end - at;
}

// Where each name's closers stand, found in one pass before the openers are
// read; a cursor per name only moves forward, so finding each opener's
// closer costs nothing over the whole scan.
class Closers {
 public:
  explicit Closers(std::string_view text) {
    for (size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 1)) {
      const size_t length = tag_name_length(text, at + 2);
      if (length > 0) positions_[text.substr(at + 2, length)].list.push_back(at);
    }
  }

  // The first closer of the name at or after `from`; npos when none.
  size_t first_at_or_after(std::string_view name, size_t from) {
    auto it = positions_.find(name);
    if (it == positions_.end()) return std::string_view::npos;
    Entry& entry = it->second;
    while (entry.next < entry.list.size() && entry.list[entry.next] < from) ++entry.next;
    return entry.next < entry.list.size() ? entry.list[entry.next] : std::string_view::npos;
  }

 private:
  struct Entry {
    std::vector<size_t> list;
    size_t next = 0;
  };
  std::unordered_map<std::string_view, Entry> positions_;
};

}  // namespace

MarkerScan parse_markers(std::string_view answer) {
  MarkerScan scan;
  Closers closers(answer);
  size_t pos = 0;
  while ((pos = answer.find('<', pos)) != std::string_view::npos) {
    const size_t length = tag_name_length(answer, pos + 1);
    if (length == 0) {
      ++pos;
      continue;
    }
    const std::string_view name = answer.substr(pos + 1, length);
    const size_t content_start = pos + 1 + length + 1;
    const size_t closer = closers.first_at_or_after(name, content_start);
    if (closer == std::string_view::npos) {
      pos = content_start;
      continue;
    }
    const std::string_view content = trim_unicode(answer.substr(content_start, closer - content_start));
    if (content.empty())
      scan.empty.emplace_back(name);
    else
      scan.markers.push_back(Marker{std::string(name), std::string(content)});
    pos = closer + 2 + length + 1;
  }
  return scan;
}

}  // namespace kiv::wrapper
