// The plugin changelog as the version reminder reads it: every release
// heading is one that reads again when written out, no body holds a line
// that would have been a heading, and the releases counted between two
// versions are those the range takes, oldest first.

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "fuzz_check.hpp"
#include "hooks/version_changelog.hpp"

using namespace kiv;

namespace {

std::string version_text(const Version& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

// Written here again, not taken from the parser: the check of what the
// parser gives must not share its faults.
bool is_date_shape(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// The count and the block for a range given as texts, as the reminder
// builds them from the sentinel's version and the program's.
void check_range(const std::vector<ChangelogEntry>& entries, std::string_view old_text, std::string_view new_text) {
  const Version old_version = parse_semver_tuple(old_text).value_or(Version{});
  const Version new_version = parse_semver_tuple(new_text).value_or(Version{});
  const auto kept = sections_between(entries, old_version, new_version);
  FUZZ_CHECK(kept.size() == static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
               return old_version < e.version && e.version <= new_version;
             })));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(old_version < kept[i]->version && kept[i]->version <= new_version);
    if (i > 0) FUZZ_CHECK(kept[i - 1]->version <= kept[i]->version);
  }
  const std::uint64_t steps = changelog_step_count(&entries, old_text, new_text);
  FUZZ_CHECK(steps == std::max<std::uint64_t>(kept.size(), 1));
  FUZZ_CHECK(changelog_step_count(nullptr, old_text, new_text) >= 1);

  const std::string block = build_block_reason(old_text, new_text, std::nullopt, std::nullopt, steps, true);
  FUZZ_CHECK(block.starts_with("<qor-version-changelog>\n"));
  FUZZ_CHECK(block.find(fmt::format("<step_count>{}</step_count>", steps)) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<ChangelogEntry> entries = parse_changelog(input);
  FUZZ_CHECK(entries.size() <= static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1);

  std::size_t body_bytes = 0;
  for (const ChangelogEntry& entry : entries) {
    FUZZ_CHECK(is_date_shape(entry.date));
    const auto heading = parse_h2(fmt::format("## [{}] - {}", version_text(entry.version), entry.date));
    FUZZ_CHECK(heading && heading->version == entry.version && heading->date == entry.date);
    body_bytes += entry.body.size();
    std::string_view body = entry.body;
    while (true) {
      const std::size_t end = body.find('\n');
      FUZZ_CHECK(!parse_h2(body.substr(0, end)));
      if (end == std::string_view::npos) break;
      body.remove_prefix(end + 1);
    }
  }
  FUZZ_CHECK(body_bytes <= input.size());

  // The range between the first two releases (the file's newest first, so
  // an upgrade from the second to the first), and between texts of the
  // input itself.
  if (entries.size() >= 2) check_range(entries, version_text(entries[1].version), version_text(entries[0].version));
  const std::size_t half = size / 2;
  check_range(entries, input.substr(0, half), input.substr(half));
  if (auto line = parse_h2(input.substr(0, input.find('\n')))) FUZZ_CHECK(is_date_shape(line->date));
  return 0;
}
