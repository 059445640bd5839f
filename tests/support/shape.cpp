/*
 * Compares text with a fixed-width pattern one place at a time, where three placeholder characters
 * stand for classes of characters, and checks for a nonempty run of decimal digits.
 */
#include "support/shape.hpp"

namespace kiv::testing {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool matches_shape(std::string_view text, std::string_view shape) {
  // The length is compared first because no placeholder matches zero characters or several, so "at
  // 12:30 PDT" never fits "at ##:## PT".
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case '#':
        if (!is_digit(c)) return false;
        break;
      case '%':
        if (!is_lower_hex(c)) return false;
        break;
      case '~':
        if (c != '+' && c != '-') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace kiv::testing
