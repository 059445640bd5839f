/*
 * Reads dotted three-part versions. three_parts splits the text at dots, requires a dot after each
 * of the first two parts and none after the third, and hands each part to a reader. parse_version
 * lets a part start with '+', while parse_semver_tuple does not. is_plain_semver checks only the
 * form, with no bound on the values.
 */
#include "base/version.hpp"

#include <limits>

#include "base/text.hpp"

namespace kiv {
namespace {

constexpr std::uint64_t PART_MAX = std::numeric_limits<std::uint32_t>::max();

// Three parts read by `part`; absent unless there are exactly three and
// each reads.
template <class ReadPart>
std::optional<Version> three_parts(std::string_view text, ReadPart&& read_part) {
  std::uint32_t parts[3]{};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto value = read_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = static_cast<std::uint32_t>(*value);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  return three_parts(text, [](std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    return parse_decimal(part, PART_MAX);
  });
}

bool is_plain_semver(std::string_view text) {
  int parts = 1;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_seen) return false;
      ++parts;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else {
      return false;
    }
  }
  // An empty part, as in "1..2" or a trailing dot, fails because digit_seen is false.
  return parts == 3 && digit_seen;
}

std::optional<Version> parse_semver_tuple(std::string_view text) {
  return three_parts(text, [](std::string_view part) { return parse_decimal(part, PART_MAX); });
}

}  // namespace kiv
