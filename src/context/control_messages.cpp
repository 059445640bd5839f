/*
 * Checks whether text has the canonical 36-character UUID shape: hexadecimal digits in either case
 * with hyphens at fixed places. It does not look at version or variant digits.
 */
#include "context/control_messages.hpp"

namespace kiv {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// These are the offsets that split 8-4-4-4-12 groups of hex digits.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_hyphen_position(i) ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  return true;
}

}  // namespace kiv
