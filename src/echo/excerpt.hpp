#pragma once
// The excerpt of a Self's Claude Code transcript that an echo commune's
// summarizer reads: the user's and the assistant's own words, only turns
// newer than the Self's commune cursor, and only the newest of them that fit
// a byte cap. Beside it, what the outcome of cutting it means for the cursor.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

// The largest excerpt: the newest turns that fit in it are kept.
inline constexpr std::uint64_t ECHO_EXCERPT_TAIL_CAP = 65536;

struct ExcerptStats {
  std::uint64_t bytes = 0;       // written, each line with its line feed
  std::uint64_t lines = 0;       // written
  std::uint64_t unreadable = 0;  // transcript lines that are not UTF-8 text
  bool operator==(const ExcerptStats&) const = default;
};

// How the excerpt step ended, as the handler records it.
struct ExcerptSource {
  enum class Kind { Ok, Missing, IoErr };
  Kind kind = Kind::Missing;
  ExcerptStats stats{};  // Ok only
  std::string error{};   // IoErr only: the error's text

  static ExcerptSource ok(ExcerptStats stats) { return {Kind::Ok, stats, {}}; }
  static ExcerptSource missing() { return {Kind::Missing, {}, {}}; }
  static ExcerptSource io_err(std::string error) { return {Kind::IoErr, {}, std::move(error)}; }
};

// Success is Ok; a file that is not there is Missing; any other error is
// IoErr with its text.
ExcerptSource excerpt_source_of(const Result<ExcerptStats, std::error_code>& result);
ExcerptSource excerpt_failure(std::error_code error);

// What the handler reports of the step: Ok's counts and "ok"; zeros and
// "missing" or "io_err" (the error text is left out).
struct ExcerptTag {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t unreadable = 0;
  std::string_view tag;
  bool operator==(const ExcerptTag&) const = default;
};
ExcerptTag excerpt_source_tag(const ExcerptSource& source);

// Whether the commune cursor may move past the window: not after Missing,
// so that the next fire retries the same turns.
bool should_bump_cursor(const ExcerptSource& source);

// A transcript line worth summarising: a JSON object stamped (RFC 3339, with
// an offset) strictly after `last_epoch`, of type "user" whose message
// content is a text, an object, or an array without a "tool_result" item, or
// of type "assistant" whose content array holds a "text" or "thinking" item.
bool keep_line(std::string_view line, std::int64_t last_epoch);

struct Excerpt {
  std::string text;  // the kept lines, oldest first, each ending in a line feed
  ExcerptStats stats;
};

// Reads the transcript once, as a stream: lines end at a line feed (a
// carriage return before it dropped; the last one may lack it); a line that
// is not UTF-8 is counted as unreadable; a line too long to fit in the cap is
// skipped unparsed; of the lines that keep_line keeps, only the newest run
// whose bytes (with a line feed each) stay within `tail_cap` is held, so
// memory stays within the cap and one line of it whatever the transcript's
// length. A read error ends it with that error.
Result<Excerpt, std::error_code> read_excerpt(const std::filesystem::path& src_jsonl, std::int64_t last_epoch,
                                              std::uint64_t tail_cap);

// read_excerpt, then the excerpt written to `destination`, which must not
// exist yet (`file_exists` otherwise: an excerpt that another run may be
// reading is never replaced). Nothing is created when the transcript cannot
// be read.
Result<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                      const std::filesystem::path& destination,
                                                      std::int64_t last_epoch, std::uint64_t tail_cap);

}  // namespace kiv
