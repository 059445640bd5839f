/*
 * Cuts a transcript excerpt from a JSON-lines file. It streams the file in 64 KiB chunks, keeps
 * only user and assistant lines newer than the last commune epoch, and holds the newest lines
 * whose bytes fit a cap. read_excerpt does the streaming, with keep_line filtering and Tail
 * holding the lines, and extract_excerpt writes the result to a new file. The ExcerptSource
 * helpers map results to a kind (ok, missing, io_err), a log tag, and whether the cursor may move.
 */
#include "echo/excerpt.hpp"

#include <array>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

using json::Json;

// True only for a string "type" equal to the one given; a missing or non-string type is false.
bool has_type(const Json& item, std::string_view type) {
  const Json* t = json::find(item, "type");
  const std::string* s = t ? json::as_string(*t) : nullptr;
  return s && *s == type;
}

// User content counts when it is a string or object, or an array with no tool_result item; absent
// content and other JSON kinds are rejected.
bool user_words(const Json* content) {
  if (content == nullptr) return false;
  if (content->is_string() || content->is_object()) return true;
  if (!content->is_array()) return false;
  // Claude Code files the results of tool calls as user turns.
  for (const Json& item : *content)
    if (item.is_object() && has_type(item, "tool_result")) return false;
  return true;
}

// Assistant content counts only as an array holding a text or thinking item, so turns made only of
// tool calls are dropped.
bool assistant_words(const Json* content) {
  if (content == nullptr || !content->is_array()) return false;
  for (const Json& item : *content)
    if (item.is_object() && (has_type(item, "text") || has_type(item, "thinking"))) return true;
  return false;
}

// The newest lines whose bytes, a line feed each, stay within the cap: the
// oldest go as soon as a newer one pushes the total over it.
class Tail {
 public:
  explicit Tail(std::uint64_t cap) : cap_(cap) {}
  // Each line costs its size plus one for the feed that take adds. With cap 10, pushing "abcd" (5)
  // and then "efghij" (7) totals 12, so "abcd" is dropped and 7 remain.
  void push(std::string line) {
    total_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (total_ > cap_ && !lines_.empty()) {
      total_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }
  // Held lines joined with line feeds, so stats.bytes equals the text's length.
  Excerpt take(std::uint64_t unreadable) {
    Excerpt excerpt;
    excerpt.text.reserve(total_);
    for (const std::string& line : lines_) excerpt.text.append(line).push_back('\n');
    excerpt.stats = {total_, lines_.size(), unreadable};
    return excerpt;
  }

 private:
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace

ExcerptSource excerpt_source_of(const Result<ExcerptStats, std::error_code>& result) {
  if (result) return ExcerptSource::ok(*result);
  return excerpt_failure(result.error());
}

// Only a missing file maps to Missing; every other error becomes IoErr carrying its message.
ExcerptSource excerpt_failure(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return ExcerptSource::missing();
  return ExcerptSource::io_err(error.message());
}

ExcerptTag excerpt_source_tag(const ExcerptSource& source) {
  switch (source.kind) {
    case ExcerptSource::Kind::Ok:
      return {source.stats.bytes, source.stats.lines, source.stats.unreadable, "ok"};
    case ExcerptSource::Kind::Missing:
      return {0, 0, 0, "missing"};
    case ExcerptSource::Kind::IoErr:
      break;
  }
  return {0, 0, 0, "io_err"};
}

// Missing is the only source that leaves the cursor where it is.
bool should_bump_cursor(const ExcerptSource& source) { return source.kind != ExcerptSource::Kind::Missing; }

// Kept only if the line parses as JSON, has an RFC 3339 timestamp strictly later than last_epoch,
// and is a user or assistant turn with words; a timestamp equal to last_epoch is dropped.
bool keep_line(std::string_view line, std::int64_t last_epoch) {
  auto value = json::parse(line);
  if (!value) return false;
  const Json* timestamp = json::find(*value, "timestamp");
  const std::string* stamp_text = timestamp ? json::as_string(*timestamp) : nullptr;
  if (stamp_text == nullptr) return false;
  auto epoch = parse_rfc3339(*stamp_text);
  if (!epoch || *epoch <= last_epoch) return false;
  const Json* message = json::find(*value, "message");
  const Json* content = message ? json::find(*message, "content") : nullptr;
  if (has_type(*value, "user")) return user_words(content);
  if (has_type(*value, "assistant")) return assistant_words(content);
  return false;
}

Result<Excerpt, std::error_code> read_excerpt(const std::filesystem::path& src_jsonl, std::int64_t last_epoch,
                                              std::uint64_t tail_cap) {
  auto reader = platform::RegularFileReader::open(src_jsonl, platform::FinalLink::Follow);
  if (!reader) return Err{reader.error()};

  // A line whose bytes and line feed exceed the cap can never be in the
  // excerpt: it is held only up to that point (a carriage return may still
  // end it), then checked for UTF-8 as it streams past.
  const std::uint64_t hold_limit = tail_cap == std::numeric_limits<std::uint64_t>::max() ? tail_cap : tail_cap + 1;
  Tail tail(tail_cap);
  std::uint64_t unreadable = 0;
  std::string line;
  bool too_long = false;
  bool open = false;  // bytes of a line not yet ended
  Utf8Checker utf8;

  // Ends one line. Invalid UTF-8 only raises unreadable, and an over-long line is dropped without
  // a count. Any other line loses a trailing carriage return before the size and filter checks.
  // The checker is reset so that one bad line cannot mark the next.
  auto end_line = [&] {
    if (!utf8.valid()) {
      ++unreadable;
    } else if (!too_long) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Strictly below the cap, so the line plus its feed fits: with cap 100, a 99-byte line can
      // be kept and a 100-byte line cannot.
      if (line.size() < tail_cap && keep_line(line, last_epoch)) tail.push(std::move(line));
    }
    line.clear();
    too_long = false;
    open = false;
    utf8 = {};
  };

  std::array<char, 65536> buffer;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return Err{n.error()};
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const size_t feed = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, feed);
      utf8.feed(piece);
      open = open || !piece.empty();
      if (!too_long) {
        // Compared by subtraction so no sum can overflow, since line.size() never exceeds
        // hold_limit here. E.g. with hold_limit 101, 60 bytes held and a 50-byte piece, the line
        // is dropped, but its bytes still reach the UTF-8 checker.
        if (piece.size() > hold_limit - line.size()) {
          too_long = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      // A chunk ending mid-line leaves the line open for the next read.
      if (feed == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(feed + 1);
    }
  }
  // A last line without a line feed is still ended; a file that ends in a feed, or is empty, has
  // nothing open here.
  if (open) end_line();
  return tail.take(unreadable);
}

Result<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                      const std::filesystem::path& destination,
                                                      std::int64_t last_epoch, std::uint64_t tail_cap) {
  auto excerpt = read_excerpt(src_jsonl, last_epoch, tail_cap);
  if (!excerpt) return Err{excerpt.error()};
  // Exclusive creation fails on an existing destination instead of overwriting it.
  if (std::error_code ec = platform::create_file_exclusive(destination, excerpt->text)) return Err{ec};
  return excerpt->stats;
}

}  // namespace kiv
