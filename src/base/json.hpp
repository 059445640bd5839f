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
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace kiv::json {

using Json = nlohmann::ordered_json;

// Every text a read here takes is UTF-8: the library refuses any other, and
// the plain reads take ASCII alone.

// The deepest nesting of arrays and objects that any parse here accepts: a
// text nested deeper is no JSON to this program. No file it reads nests
// half as deep, while without a bound a few hundred kilobytes of brackets
// exhaust the stack of whatever walks the value, and its pretty rewrite
// grows with the square of the depth.
inline constexpr int MAX_NESTING = 64;

// How much larger than the text it came from a pretty rewrite may be:
// MAX_REWRITE_GROWTH times the text, plus MAX_REWRITE_SLACK bytes for a
// short text whose every token goes on a line of its own.
inline constexpr std::size_t MAX_REWRITE_GROWTH = 8;
inline constexpr std::size_t MAX_REWRITE_SLACK = 4096;

// Whether the arrays and objects of a text nest at most MAX_NESTING deep
// (brackets inside texts do not count); a text that is no JSON at all is
// left for the parser to refuse. A reader that reports what is wrong with a
// file tells a text past the bound by it.
bool nesting_within_bound(std::string_view text);

// One JSON value with at most white space around it, nested at most
// MAX_NESTING deep. A key repeated within an object keeps its first position
// and takes the later value.
std::optional<Json> parse(std::string_view text);

// As parse, with the parser's own description of the first error when the
// text is not JSON (or nests deeper than MAX_NESTING), for readers that
// report what is wrong with a file.
Result<Json, std::string> parse_reporting(std::string_view text);

// As parse, but a repeated key stays a separate member, so that a record
// reader can refuse it.
std::optional<Json> parse_keeping_duplicates(std::string_view text);

// No white space between tokens, no final line feed, non-ASCII written raw;
// only the quotation mark, the backslash and control characters are escaped.
std::string dump_compact(const Json& value);

// Two spaces of indentation per level, no final line feed.
std::string dump_pretty(const Json& value);

// dump_pretty of a value read from a text of `source_bytes` bytes, for a
// rewrite of that text's file: absent when it would be larger than the
// rewrite bound (MAX_REWRITE_GROWTH times the source, plus
// MAX_REWRITE_SLACK), so that a file is never turned into one many times
// its size.
std::optional<std::string> dump_pretty_bounded(const Json& value, std::size_t source_bytes);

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

// One member's value as a record reader hands it over when the record asks
// for a text or a number, without a value built for it: from a plain text,
// read from its characters; else from the parsed value.
class Scalar {
 public:
  static Scalar of_text(std::string_view written) { return Scalar(written, nullptr); }
  static Scalar of_value(const Json& value) { return Scalar({}, &value); }

  // The characters of a text; absent for any other value. A plain text
  // stands as it is between its quotation marks.
  std::optional<std::string_view> text() const {
    if (value_ != nullptr) return value_text();
    if (written_.empty() || written_.front() != '"') return std::nullopt;
    return written_.substr(1, written_.size() - 2);
  }
  // As as_u32 of the value. A plain number has no fraction, no exponent and
  // at most 18 digits, and a minus sign makes it signed, so that "-0" is 0
  // and any other negative number is out of range.
  std::optional<std::uint32_t> u32() const {
    if (value_ != nullptr) return value_u32();
    std::string_view digits = written_;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (negative) return n == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
    if (n > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  bool is_null() const { return value_ != nullptr ? value_is_null() : written_ == "null"; }
  // The whole value, built.
  Json value() const;

 private:
  Scalar(std::string_view written, const Json* value) : written_(written), value_(value) {}
  std::optional<std::string_view> value_text() const;
  std::optional<std::uint32_t> value_u32() const;
  bool value_is_null() const;
  std::string_view written_;  // a member of a plain text: checked, as written
  const Json* value_;         // else the parsed value
};

// How each_plain_member's read ended.
enum class PlainRead { NotPlain, Stopped, Read };

// The members of a text that is one plain object (as parse_keeping_duplicates
// reads without the library), in the order they are written: each key, and
// its value as a Scalar, handed to `member` until it returns false
// (Stopped). NotPlain, and nothing handed over, for any other text, which the
// library then reads; a record of many members is left to it too.
PlainRead each_plain_member(std::string_view text, bool (*member)(void*, std::string_view, const Scalar&),
                            void* context);
template <class Member>
PlainRead each_plain_member(std::string_view text, Member&& member) {
  return each_plain_member(
      text,
      [](void* context, std::string_view key, const Scalar& value) {
        return (*static_cast<std::remove_reference_t<Member>*>(context))(key, value);
      },
      &member);
}

// Reads the members of one record object. Fails when the value is not an
// object or a key of `known` stands twice; every accessor that meets a value
// of the wrong kind fails the whole read.
class RecordReader {
  // A tag no caller can name.
  struct Made {};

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
  // For of_text alone, which makes its reader in place.
  explicit RecordReader(Made);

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
  // A required member that the record takes as a text or a number, read by
  // `read` from its Scalar (returning false on a bad value).
  template <class Fn>
  void required_scalar(std::string_view key, Fn&& read) {
    const auto v = scalar(key);
    if (!v || !read(*v)) ok_ = false;
  }

 private:
  void read_object(const Json& value, std::initializer_list<std::string_view> known);
  // The first member of that name, or null. A member of a plain text is
  // parsed alone, and holds until the next call.
  const Json* member(std::string_view key);
  std::optional<std::string_view> plain_member(std::string_view key) const;
  std::optional<Scalar> scalar(std::string_view key) const;

  const Json* object_ = nullptr;  // null when reading a plain text
  // The members of a plain text, in order: each key, and its value as it is
  // written. A record has a dozen; a text with more than fit here is left
  // to the library. Only the members read are ever set.
  struct PlainMember {
    const char* key;
    const char* value;
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::string_view key_text() const { return {key, key_size}; }
    std::string_view value_text() const { return {value, value_size}; }
  };
  static constexpr std::size_t PLAIN_MEMBERS = 16;
  PlainMember plain_[PLAIN_MEMBERS];
  std::size_t plain_count_ = 0;
  // The keys of `known` (texts the program writes, which outlive any
  // reader), each with the member that holds it: a member is then found by
  // its key's place among them, which a record's reader asks for in order.
  // Empty when there are more keys than fit.
  static constexpr std::uint8_t NO_MEMBER = 0xff;
  struct KnownKey {
    const char* key;
    std::uint32_t size;
    std::uint8_t member;
  };
  KnownKey known_[PLAIN_MEMBERS];
  std::size_t known_count_ = 0;
  mutable std::size_t known_next_ = 0;
  // The value read, when the reader owns it; for a plain text, the member
  // last parsed.
  std::unique_ptr<Json> parsed_;
  bool ok_ = false;
};

}  // namespace kiv::json
