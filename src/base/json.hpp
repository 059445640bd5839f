#pragma once
// The one JSON helper: parsing without exceptions, the two output forms of
// the program's files, and typed reads that refuse what a record cannot hold.
// Only the forward declarations are included here; a source file that builds
// or walks values includes <nlohmann/json.hpp> itself.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiv::json {

using Json = nlohmann::ordered_json;

// One JSON value with at most white space around it. A key repeated within an
// object keeps its first position and takes the later value.
std::optional<Json> parse(std::string_view text);

// As parse, with the parser's own description of the first error when the
// text is not JSON, for readers that report what is wrong with a file.
Result<Json, std::string> parse_reporting(std::string_view text);

// As parse, but a repeated key stays a separate member, so that a record
// reader can refuse it.
std::optional<Json> parse_keeping_duplicates(std::string_view text);

// No white space between tokens, no final line feed, non-ASCII written raw;
// only the quotation mark, the backslash and control characters are escaped.
std::string dump_compact(const Json& value);

// Two spaces of indentation per level, no final line feed.
std::string dump_pretty(const Json& value);

// Whether writing `value`, parsed from `text`, gives every number the text it
// has in `text`, in the same order: integers within 64 bits always do, while
// "1.50", "1e3" or a 25-digit integer would come back changed, and so would
// a repeated key whose later value replaced the first. A program that
// rewrites a file someone else owns leaves such a file alone.
bool numbers_survive_rewrite(std::string_view text, const Json& value);

bool is_null(const Json& value);
// An integer written without fraction or exponent, within the type's range.
std::optional<std::uint32_t> as_u32(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
const std::string* as_string(const Json& value);

// Member lookup on an object (the first member of that name); null when the
// value is not an object or has no such member.
const Json* find(const Json& object, std::string_view key);

// A member of an object text: its key, and its value as it is written.
struct PlainMember {
  std::string_view key;
  std::string_view value;
};

// Reads the members of one record object. Fails when the value is not an
// object or a key of `known` stands twice; every accessor that meets a value
// of the wrong kind fails the whole read.
class RecordReader {
 public:
  RecordReader(const Json& value, std::initializer_list<std::string_view> known);
  // The record in `text`, as read from parse_keeping_duplicates's value;
  // absent when the text is no JSON. A text that is one plain object (as
  // parse_keeping_duplicates reads without the library) is read from the
  // text itself, which spares building the whole value: the same records
  // are taken and refused.
  static std::optional<RecordReader> of_text(std::string_view text, std::initializer_list<std::string_view> known);
  RecordReader(RecordReader&&) noexcept;
  ~RecordReader();

  bool ok() const { return ok_; }

  void text(std::string_view key, std::string& out);                  // required
  void text(std::string_view key, std::optional<std::string>& out);   // string or null
  void u32(std::string_view key, std::optional<std::uint32_t>& out);  // integer or null

  // A required member read by `read` (returning false on a bad value).
  template <class Fn>
  void required(std::string_view key, Fn&& read) {
    const Json* v = member(key);
    if (v == nullptr || !read(*v)) ok_ = false;
  }
  // A member that may be missing; null counts as missing when `null_ok`.
  template <class Fn>
  void optional(std::string_view key, bool null_ok, Fn&& read) {
    const Json* v = member(key);
    if (v == nullptr || (null_ok && is_null(*v))) return;
    if (!read(*v)) ok_ = false;
  }

 private:
  RecordReader();
  void read_object(const Json& value, std::initializer_list<std::string_view> known);
  // The first member of that name, or null. A member of a plain text is
  // parsed alone, and holds until the next call.
  const Json* member(std::string_view key);
  const std::string_view* plain_member(std::string_view key) const;

  const Json* object_ = nullptr;  // null when reading a plain text
  std::vector<PlainMember> plain_;
  // The value read, when the reader owns it; for a plain text, the member
  // last parsed.
  std::unique_ptr<Json> parsed_;
  bool ok_ = false;
};

}  // namespace kiv::json
