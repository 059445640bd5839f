#pragma once
// Program versions as the plugin names them: three numbers joined by dots,
// the names of the plugin cache's version folders and of the changelog's
// releases.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// A version folder's name: three parts, each decimal digits (one leading
// "+" allowed) of at most 4294967295.
std::optional<Version> parse_version(std::string_view text);

// A plain version: three non-empty runs of ASCII digits joined by ".",
// nothing else (no sign, blank, "v" or suffix).
bool is_plain_semver(std::string_view text);
// A plain version whose parts fit 32 bits.
std::optional<Version> parse_semver_tuple(std::string_view text);

}  // namespace kiv
