/*
 * Builds the one-time notice that the plugin version changed. version_prompt compares the last
 * seen version with the current one. When they differ, it reads CHANGELOG.md under
 * CLAUDE_PLUGIN_ROOT if it can and parses its "## [version] - date" headings into entries. From
 * these it takes both versions' dates and the number of releases between them. It then moves the
 * last-seen sentinel to the current version and delivers a tagged block whose instructions tell
 * the agent how to offer the changelog. Without a readable changelog the block carries degraded
 * instructions instead. run_version_remind sets the sentinel back to a given version.
 */
#include "hooks/version_changelog.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Checks only the shape: ten characters, dashes at positions 4 and 7, digits elsewhere;
// "9999-99-99" passes, while a one-digit month fails.
bool is_date_shape(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Strips the marker once, and only from the very start; a second marker or one inside the text is
// kept.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

// The first entry with that version in file order wins, so a duplicated heading yields its earlier
// occurrence; no version gives null.
const ChangelogEntry* first_of(const std::vector<ChangelogEntry>& entries, std::optional<Version> version) {
  if (!version) return nullptr;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ChangelogEntry& e) { return e.version == *version; });
  return it == entries.end() ? nullptr : &*it;
}

// A version string that is not semver finds no entry and yields no date.
std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries, std::string_view version) {
  const ChangelogEntry* entry = first_of(entries, parse_semver_tuple(version));
  if (entry == nullptr) return std::nullopt;
  return entry->date;
}

// Puts a blank line between paragraphs, none before the first or after the last; an empty
// paragraph still adds its separator once something precedes it.
std::string join_paragraphs(std::initializer_list<std::string> paragraphs) {
  std::string out;
  for (const std::string& p : paragraphs) {
    if (!out.empty()) out.append("\n\n");
    out.append(p);
  }
  return out;
}

// Shared by both instruction sets, so the option list reads the same whether or not the changelog
// was found.
constexpr std::string_view OPTIONS_INTRO =
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):";
constexpr std::string_view SKIP_OPTION =
    "  3. \"Skip\" — On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with the "
    "user's prior intent.";
constexpr std::string_view FREEFORM =
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".";
constexpr std::string_view RETURN_CONTROL =
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Used when CHANGELOG.md was readable. The question and the optional date suffix go into the
// example pre-question line, and the two versions bound the range of sections the agent is told to
// print or summarise.
std::string resolved_instructions(std::string_view question, std::string_view date_suffix, std::string_view old_version,
                                  std::string_view new_version) {
  return join_paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QOR plugin update.",
      fmt::format("Before invoking AskUserQuestion, write one short pre-question line that names the version "
                  "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"{}\"{}.",
                  question, date_suffix),
      std::string(OPTIONS_INTRO),
      fmt::format(
          "  1. \"Yes, full changelog\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 "
          "section where {} < version <= {}, verbatim markdown. Preserve the original H2 lines, bullet structure, "
          "and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / "
          "Reverted). OMIT any \"### BTS\" subsection entirely — those are behind-the-scenes notes the user does "
          "not want to see. If a version has only a \"### BTS\" subsection with no user-facing content, render the "
          "H2 header and date alone with a single line \"(no user-facing changes this release)\". Render in the "
          "order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do "
          "show.",
          old_version, new_version),
      fmt::format(
          "  2. \"Yes, highlights only\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 "
          "highlight bullets across the H2 sections where {} < version <= {}. Draw ONLY from the \"### Added\", "
          "\"### Changed\", \"### Fixed\", \"### Removed\", \"### Deprecated\", \"### Security\", and \"### "
          "Reverted\" subsections. Do NOT draw from \"### BTS\" subsections — those are behind-the-scenes notes and "
          "must never appear in highlights. Pick the most impactful user-facing items across the range. Append "
          "exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"",
          old_version, new_version),
      std::string(SKIP_OPTION),
      std::string(FREEFORM),
      "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering "
      "applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).",
      std::string(RETURN_CONTROL),
  });
}

// Used when no changelog could be read: options 1 and 2 keep their labels but only say it is
// unavailable, and no dates or step count enter the text.
std::string degraded_instructions(std::string_view old_version, std::string_view new_version) {
  return join_paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to acknowledge the QOR plugin update.",
      "The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at "
      "hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.",
      fmt::format("Before invoking AskUserQuestion, write one short pre-question line such as: \"QOR plugin "
                  "updated v{} → v{}. Detailed changelog not available right now.\"",
                  old_version, new_version),
      std::string(OPTIONS_INTRO),
      "  1. \"Yes, full changelog\" — On selection: respond briefly that the changelog file is not available right "
      "now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to "
      "fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
      "  2. \"Yes, highlights only\" — On selection: respond briefly that the changelog file is not available right "
      "now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt "
      "to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
      std::string(SKIP_OPTION),
      std::string(FREEFORM),
      std::string(RETURN_CONTROL),
  });
}

}  // namespace

// Accepts exactly "## [semver] - date" after stripping the marker and trailing whitespace. A
// heading like "## [Unreleased]", a missing space, extra text after the date or a tag that is not
// semver is not a heading.
std::optional<ChangelogHeading> parse_h2(std::string_view line) {
  line = trim_end_unicode(without_bom(line));
  if (!line.starts_with("## [")) return std::nullopt;
  line.remove_prefix(4);
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  // `close + 1` skips the bracket, and " - " must follow it directly.
  line.remove_prefix(close + 1);
  if (!line.starts_with(" - ")) return std::nullopt;
  line.remove_prefix(3);
  if (!is_date_shape(line)) return std::nullopt;
  return ChangelogHeading{*version, std::string(line)};
}

// Splits on line feeds and starts a new entry at each heading. Every other line after the first
// heading is appended to the body of the latest entry, so bodies keep their original lines.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  text = without_bom(text);
  std::vector<ChangelogEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only from lines ended by a line feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto heading = parse_h2(line)) {
      entries.push_back(ChangelogEntry{heading->version, std::move(heading->date), {}});
      continue;
    }
    if (entries.empty()) continue;  // the title and anything before the first release
    entries.back().body.append(line).push_back('\n');
  }
  // Each line was given a line feed; the last of a body has none.
  for (ChangelogEntry& entry : entries)
    if (!entry.body.empty()) entry.body.pop_back();
  return entries;
}

// Keeps entries with old < version <= new and orders them oldest first; stable_sort keeps
// duplicates of one version in file order. For example, old 1.2.0, new 1.4.0 and headings 1.4.0,
// 1.3.1, 1.3.0, 1.2.0 give 1.3.0, 1.3.1, 1.4.0.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, Version old_version,
                                                    Version new_version) {
  std::vector<const ChangelogEntry*> kept;
  for (const ChangelogEntry& entry : entries)
    if (old_version < entry.version && entry.version <= new_version) kept.push_back(&entry);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ChangelogEntry* a, const ChangelogEntry* b) { return a->version < b->version; });
  return kept;
}

// With entries, the count is the number of headed releases in the range. Without them it falls
// back to minor numbers within one major, so 1.2.5 to 1.5.0 gives 3. A count of zero, such as a
// patch bump without a changelog or a range with no headings, becomes 1.
std::uint64_t changelog_step_count(const std::vector<ChangelogEntry>* entries, std::string_view old_version,
                                   std::string_view new_version) {
  const auto old_tuple = parse_semver_tuple(old_version);
  const auto new_tuple = parse_semver_tuple(new_version);
  std::uint64_t count = 1;
  if (entries != nullptr)
    count = sections_between(*entries, old_tuple.value_or(Version{}), new_tuple.value_or(Version{})).size();
  else if (old_tuple && new_tuple && *new_tuple > *old_tuple && new_tuple->major == old_tuple->major)
    count = new_tuple->minor - old_tuple->minor;
  return std::max<std::uint64_t>(count, 1);
}

// Any failure along the way gives no value: no path, no file, bad JSON, no string "version", or
// one that is not plain semver.
std::optional<std::string> read_sentinel() {
  auto path = last_seen_version_path();
  if (!path) return std::nullopt;
  auto text = platform::read_record_file(*path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Json* version = json::find(*value, "version");
  const std::string* plain = version != nullptr ? json::as_string(*version) : nullptr;
  if (plain == nullptr || !is_plain_semver(*plain)) return std::nullopt;
  return *plain;
}

// Writes {"version": ...} in compact form through atomic_write_string; path and write errors both
// come back as message text.
Result<void, std::string> write_sentinel(std::string_view version) {
  auto path = last_seen_version_path();
  if (!path) return Err{path.error().message};
  json::Json record = json::Json::object();
  record["version"] = std::string(version);
  auto written = atomic_write_string(*path, json::dump_compact(record));
  if (!written) return Err{written.error().message()};
  return {};
}

// Only a regular file counts, following links; the path is returned as UTF-8 text for
// read_changelog to open again.
std::optional<std::string> resolve_changelog_path() {
  auto root = platform::get_env_nonempty("CLAUDE_PLUGIN_ROOT");
  if (!root) return std::nullopt;
  const fs::path candidate = platform::path_from_utf8(*root) / "CHANGELOG.md";
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return platform::utf8_of(candidate);
}

std::optional<std::string> read_changelog() {
  auto path = resolve_changelog_path();
  if (!path) return std::nullopt;
  auto text = platform::read_regular_file(platform::path_from_utf8(*path), platform::TEXT_FILE_MAX_BYTES,
                                          platform::FinalLink::Follow);
  // A file over TEXT_FILE_MAX_BYTES, or one that is not valid UTF-8, counts as no changelog, which
  // sends version_prompt to the degraded instructions.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Missing dates become empty tags, the date suffix appears only when both dates are known, and
// step_count picks the question. For example, 1.2.0 to 1.4.0 over three sections asks "QOR plugin
// updated v1.2.0 → v1.4.0 (3 versions). Print changelog?".
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved) {
  const std::string from_date = old_date.value_or("");
  const std::string to_date = new_date.value_or("");
  const std::string question =
      step_count == 1
          ? fmt::format("QOR plugin updated v{} → v{}. Print changelog?", old_version, new_version)
          : fmt::format("QOR plugin updated v{} → v{} ({} versions). Print changelog?", old_version, new_version,
                        step_count);
  const std::string date_suffix =
      !from_date.empty() && !to_date.empty() ? fmt::format(" (released {} → released {})", from_date, to_date) : "";
  const std::string instructions = changelog_resolved
                                       ? resolved_instructions(question, date_suffix, old_version, new_version)
                                       : degraded_instructions(old_version, new_version);
  // The changelog_path tag holds the literal variable reference when the file was read, else
  // NOT_RESOLVED.
  return fmt::format(
      "<qor-version-changelog>\n"
      "  <old>{}</old>\n"
      "  <new>{}</new>\n"
      "  <old_date>{}</old_date>\n"
      "  <new_date>{}</new_date>\n"
      "  <step_count>{}</step_count>\n"
      "  <changelog_path>{}</changelog_path>\n"
      "  <instructions>\n"
      "{}\n"
      "  </instructions>\n"
      "</qor-version-changelog>",
      old_version, new_version, from_date, to_date, step_count,
      changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED", instructions);
}

// Returns true when nothing was sent: the same version, a current version that is not plain
// semver, or a sentinel that could not be written. Returns false once the sentinel has moved.
bool version_prompt(const PerchId& self_id, std::string_view last) {
  const std::string current = current_version();
  // Only equal strings stop here; for example, "1.2.0" against current "1.3.0" goes on.
  if (last == current || !is_plain_semver(current)) return true;

  std::optional<std::string> old_date, new_date;
  std::uint64_t steps = 0;
  const auto changelog = read_changelog();
  if (changelog) {
    const std::vector<ChangelogEntry> entries = parse_changelog(*changelog);
    old_date = date_of(entries, last);
    new_date = date_of(entries, current);
    steps = changelog_step_count(&entries, last, current);
  } else {
    steps = changelog_step_count(nullptr, last, current);
  }
  // Moved first: a change is offered at most once, even when the message is lost.
  if (!write_sentinel(current)) return true;
  // Validated once per process; if VERSION_CHANGE_SENDER fails validation, nothing is delivered
  // even though the sentinel has already moved.
  static const auto sender = validate_perch_id(VERSION_CHANGE_SENDER);
  if (sender)
    deliver_body(self_id, *sender, build_block_reason(last, current, old_date, new_date, steps, changelog.has_value()));
  return false;
}

// Rewinds the sentinel to `old_version`, so that a later read_sentinel returns it. An argument
// that is not semver is refused with exit status 1 before anything is written.
ExitStatus run_version_remind(std::string_view old_version) {
  if (!is_plain_semver(old_version)) {
    std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
    return 1;
  }
  // An unusable home is returned as its own stop rather than printed like a write failure.
  if (auto path = last_seen_version_path(); !path) return Err{path.error()};
  if (auto written = write_sentinel(old_version); !written) {
    std::fputs(fmt::format("error: write sentinel: {}\n", written.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace kiv
