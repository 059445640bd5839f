#pragma once
// The version-changelog reminder. When the program version differs from the
// one last seen on this machine (kept in the home folder's
// "last-seen-version.json"), the user's Self is asked once, through a
// `<qor-version-changelog>` block delivered to its perch from
// "version-change", whether the user wants to read what changed. The
// changelog is the plugin's CHANGELOG.md, whose releases are headings like
// "## [1.10.10] - 2026-05-16", newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "hooks/current_version.hpp"

namespace kiv {

inline constexpr std::string_view VERSION_CHANGE_SENDER = "version-change";

struct ChangelogHeading {
  Version version;
  std::string date;  // shaped like 2026-05-16
  bool operator==(const ChangelogHeading&) const = default;
};

struct ChangelogEntry {
  Version version;
  std::string date;
  // The lines up to the next release heading, joined with line feeds.
  std::string body;
};

// One line as a release heading: "## [<plain version>] - <date>", one byte
// order mark before and white space after allowed.
std::optional<ChangelogHeading> parse_h2(std::string_view line);
// Every release of the changelog, in file order.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The releases v with old < v <= new, oldest first.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, Version old_version,
                                                    Version new_version);

// How many versions the block speaks of, at least 1: the releases in range
// when the changelog was read, else the distance of the minor numbers
// within one major number.
std::uint64_t changelog_step_count(const std::vector<ChangelogEntry>* entries, std::string_view old_version,
                                   std::string_view new_version);

// The plain version the sentinel holds; absent when the file is missing,
// unreadable or holds anything else.
std::optional<std::string> read_sentinel();
Result<void, std::string> write_sentinel(std::string_view version);

// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md when it is a regular file, and its text
// when that reads as UTF-8.
std::optional<std::string> resolve_changelog_path();
std::optional<std::string> read_changelog();

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved);

// Checks the version for the Self against the one the caller read from the
// sentinel (`last_seen`): false when a block was delivered.
bool version_prompt(const PerchId& self_id, std::string_view last_seen);

// `version-remind <old>`: the sentinel rolled back to `old`, so that the
// next check asks again.
ExitStatus run_version_remind(std::string_view old_version);

}  // namespace kiv
