#include "base/json.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <nlohmann/json.hpp>
#include <vector>

namespace kiv::json {
namespace {

// Builds a value like the library's own DOM parser, except that a repeated
// key is appended as another member instead of overwriting the first.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateKeepingBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  // The parser hands over its own buffers, which it clears before it fills
  // them again: their texts are taken, not copied.
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // never produced by text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto* members = parent.get_ptr<Json::object_t*>();
    members->emplace_back(std::move(key_), std::move(v));  // a second member, not a lookup
    return &members->back().second;
  }
  bool open(Json v) {
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// What parse_reporting says of a text past the bound.
std::string too_deep_text() { return "nested deeper than " + std::to_string(MAX_NESTING) + " levels"; }

// The records the program reads are plain: ASCII keys and texts without
// escapes, integers, literals, objects and arrays. This reader takes exactly
// such a text, whole, at a fraction of the library's cost, and gives up on
// anything else (an escape, a byte outside printable ASCII, a fraction, an
// exponent, a long integer, a syntax error): the library then reads the text
// from the start and has the last word, so a text is never refused here.
// A value read with no place to put it is only checked.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    Json root;
    skip_space();
    if (!value(&root, 0)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return root;
  }

  // The members of a text that is one plain object, each value as its text
  // (checked, not read), into `out`; their count, or absent when the text
  // is not one or has more members than `out` holds. The same reading as
  // value's, in one loop over a local cursor: a walk reads a record per
  // perch this way.
  template <class Member, std::size_t N>
  std::optional<std::size_t> members(Member (&out)[N]) {
    const char* const end = end_;
    const char* p = space(at_, end);
    if (p == end || *p != '{') return std::nullopt;
    p = space(p + 1, end);
    std::size_t count = 0;
    if (p != end && *p == '}') {
      ++p;
    } else {
      for (;;) {
        if (p == end || *p != '"') return std::nullopt;
        const char* const key = p + 1;
        p = plain_text_end(key, end);
        if (p == nullptr) return std::nullopt;
        const char* const key_end = p;
        p = space(p + 1, end);
        if (p == end || *p != ':') return std::nullopt;
        p = space(p + 1, end);
        if (p == end || count == N) return std::nullopt;
        const char* const value_start = p;
        switch (*p) {
          case '"':
            p = plain_text_end(p + 1, end);
            if (p != nullptr) ++p;
            break;
          case 't': p = word_end(p, end, "true"); break;
          case 'f': p = word_end(p, end, "false"); break;
          case 'n': p = word_end(p, end, "null"); break;
          case '{':
          case '[':
            at_ = p;
            p = value(nullptr, 1) ? at_ : nullptr;
            break;
          default: p = number_end(p, end); break;
        }
        if (p == nullptr) return std::nullopt;
        // A text of over 4 GiB is no record: the library reads it.
        const auto key_size = static_cast<std::size_t>(key_end - key);
        const auto value_size = static_cast<std::size_t>(p - value_start);
        if (key_size > UINT32_MAX || value_size > UINT32_MAX) return std::nullopt;
        out[count++] = {key, value_start, static_cast<std::uint32_t>(key_size), static_cast<std::uint32_t>(value_size)};
        p = space(p, end);
        if (p == end) return std::nullopt;
        if (*p == '}') {
          ++p;
          break;
        }
        if (*p != ',') return std::nullopt;
        p = space(p + 1, end);
      }
    }
    if (space(p, end) != end) return std::nullopt;
    return count;
  }

 private:
  // This reader recurses; deeper texts are refused by every parse.
  static constexpr int MAX_DEPTH = MAX_NESTING;
  // The top-level members of the largest record the program keeps.
  static constexpr std::size_t RECORD_MEMBERS = 12;
  static constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;

  // The high bit of each byte of the eight in `word` that cannot stand in a
  // plain text as it is: below 0x20, above 0x7e, the quotation mark or the
  // backslash; exact for each byte, since no sum below carries from one
  // byte into the next. With the low seven bits of a byte as m: m + 0x01
  // reaches the high bit only for DEL, m + 0x60 stays below it only under
  // 0x20, and m ^ c plus 0x7f stays below it only when the byte is c (for a
  // byte without its high bit, which is flagged on its own).
  static std::uint64_t unplain_bytes(std::uint64_t word) {
    constexpr std::uint64_t LOW_SEVEN = ONES * 0x7f;
    const std::uint64_t low = word & LOW_SEVEN;
    const std::uint64_t del = low + ONES * 0x01;
    const std::uint64_t not_control = low + ONES * 0x60;
    const std::uint64_t not_quote = ((word ^ (ONES * '"')) & LOW_SEVEN) + LOW_SEVEN;
    const std::uint64_t not_backslash = ((word ^ (ONES * '\\')) & LOW_SEVEN) + LOW_SEVEN;
    return (word | del | ~(not_control & not_quote & not_backslash)) & HIGH_BITS;
  }

  // Up to 18 digits an integer fits in 64 bits whatever its digits.
  static constexpr std::ptrdiff_t MAX_DIGITS = 18;

  // Past the white space at `p`. Every white-space character is at most a
  // blank: most tokens end the look at their first byte.
  static const char* space(const char* p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
    return p;
  }

  // The quotation mark that ends the text whose characters begin at `p`,
  // when all of them are plain (printable ASCII but the quotation mark and
  // the backslash, which would begin an escape); null otherwise. Eight
  // characters at a time, up to the first that is not a plain one; bytes
  // read past the text's end are only looked at.
  static const char* plain_text_end(const char* p, const char* end) {
    for (std::uint64_t word; end - p >= static_cast<std::ptrdiff_t>(sizeof word); p += sizeof word) {
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t stops = unplain_bytes(word);
      if (stops == 0) continue;
      // The first of them: the word's first byte in memory.
      if constexpr (std::endian::native == std::endian::little)
        p += static_cast<unsigned>(std::countr_zero(stops)) / 8;
      else
        p += static_cast<unsigned>(std::countl_zero(stops)) / 8;
      return *p == '"' ? p : nullptr;
    }
    for (; p != end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') return p;
      if (c < 0x20 || c > 0x7e || c == '\\') return nullptr;
    }
    return nullptr;
  }

  // Past the literal `w` at `p`, or null.
  static const char* word_end(const char* p, const char* end, std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return nullptr;
    return p + w.size();
  }

  // Past the integer at `p`: a minus sign, then up to MAX_DIGITS digits
  // without a leading zero, and no fraction or exponent after them; null
  // for anything else.
  static const char* number_end(const char* p, const char* end) {
    if (p != end && *p == '-') ++p;
    const char* const digits = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    const std::ptrdiff_t count = p - digits;
    if (count == 0 || count > MAX_DIGITS || (*digits == '0' && count > 1)) return nullptr;
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
    return p;
  }

  void skip_space() {
    // Every white-space character is at most a blank: most tokens end the
    // look at their first byte.
    while (at_ != end_ && static_cast<unsigned char>(*at_) <= ' ' &&
           (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
      ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value(Json* out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        if (out) *out = std::string(text);
        return true;
      }
      case 't': return literal(out, "true", true);
      case 'f': return literal(out, "false", false);
      case 'n': return literal(out, "null", nullptr);
      default: return number(out);
    }
  }

  template <class Value>
  bool literal(Json* out, std::string_view w, Value v) {
    if (!word(w)) return false;
    if (out) *out = v;
    return true;
  }

  // Printable ASCII but the quotation mark and the backslash, which ends
  // the text or would begin an escape; `out` is the text between the marks.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = at_;
    const char* close = plain_text_end(start, end_);
    if (close == nullptr) return false;
    out = std::string_view(start, static_cast<std::size_t>(close - start));
    at_ = close + 1;
    return true;
  }

  bool number(Json* out) {
    const char* const start = at_;
    const char* const after = number_end(start, end_);
    if (after == nullptr) return false;
    at_ = after;
    const bool negative = *start == '-';
    const char* const digits = negative ? start + 1 : start;
    if (!out) return true;
    std::uint64_t n = 0;
    for (const char* d = digits; d != at_; ++d) n = n * 10 + static_cast<std::uint64_t>(*d - '0');
    // As the library reads them: a minus sign makes a signed integer, "-0"
    // included.
    if (negative)
      *out = -static_cast<std::int64_t>(n);
    else
      *out = n;
    return true;
  }

  bool object(Json* out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++at_;
    Json::object_t* members = nullptr;
    if (out) {
      *out = Json::object();
      members = out->get_ptr<Json::object_t*>();
      // Room for a whole record up front: growing one member at a time
      // moves every member read so far, again and again. Objects within it
      // (list entries) are small and many, and grow as they need.
      if (depth == 1) members->reserve(RECORD_MEMBERS);
    }
    return object_members([&](std::string_view key) {
      Json* member = nullptr;
      if (members) {
        // A repeated key stays a member of its own, as in the library's read.
        members->emplace_back(std::string(key), Json());
        member = &members->back().second;
      }
      return value(member, depth);
    });
  }

  // The members of the object whose "{" was just taken, up to and with its
  // "}": `member` reads the value that follows each key.
  template <class Member>
  bool object_members(Member member) {
    skip_space();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool array(Json* out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++at_;
    if (out) *out = Json::array();
    skip_space();
    if (take(']')) return true;
    for (;;) {
      Json* item = nullptr;
      if (out) item = &out->emplace_back();
      if (!value(item, depth)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  const char* at_;
  const char* end_;
};

// The library's own DOM builder without exceptions, keeping the text of the
// first parse error.
class ErrorKeepingBuilder {
 public:
  explicit ErrorKeepingBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string error_;
};

}  // namespace

// Looked at before the library parses a text: one past the bound is refused
// unread.
bool nesting_within_bound(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Json, std::string> parse_reporting(std::string_view text) {
  if (!nesting_within_bound(text)) return Err{too_deep_text()};
  Json root;
  ErrorKeepingBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
  if (!ok) return Err{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  return root;
}

std::optional<Json> parse(std::string_view text) {
  if (!nesting_within_bound(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

// parse_keeping_duplicates's read of a text that is not plain.
std::optional<Json> parse_with_library_keeping_duplicates(std::string_view text) {
  if (!nesting_within_bound(text)) return std::nullopt;
  Json root;
  DuplicateKeepingBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (...) {  // the library signals some input errors by throwing
    ok = false;
  }
  if (!ok) return std::nullopt;
  return root;
}

}  // namespace

std::optional<Json> parse_keeping_duplicates(std::string_view text) {
  if (auto plain = PlainReader(text).read()) return plain;
  return parse_with_library_keeping_duplicates(text);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// The bytes dump_pretty writes beyond dump_compact's text for `value` at
// nesting `level`: each member or element on a line of its own, indented,
// a blank after each key's colon, and the closing bracket on a line of its
// own. Counted from the shape alone, so that a rewrite past its bound is
// refused before its text is made.
std::size_t pretty_extra(const Json& value, std::size_t level) {
  if (!value.is_structured() || value.empty()) return 0;
  const std::size_t children = value.size();
  std::size_t extra = children * (1 + 2 * (level + 1)) + 1 + 2 * level;
  if (value.is_object()) extra += children;
  for (const auto& child : value) extra += pretty_extra(child, level + 1);
  return extra;
}

}  // namespace

std::optional<std::string> dump_pretty_bounded(const Json& value, std::size_t source_bytes) {
  const std::size_t most = source_bytes > (SIZE_MAX - MAX_REWRITE_SLACK) / MAX_REWRITE_GROWTH
                               ? SIZE_MAX
                               : source_bytes * MAX_REWRITE_GROWTH + MAX_REWRITE_SLACK;
  const std::size_t compact = dump_compact(value).size();
  if (compact > most || pretty_extra(value, 0) > most - compact) return std::nullopt;
  return dump_pretty(value);
}

namespace {

// The number tokens of a JSON text, in order: the runs of number characters
// outside strings (true, false and null hold none).
std::vector<std::string_view> number_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  const auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      tokens.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return tokens;
}

}  // namespace

bool numbers_survive_rewrite(std::string_view text, const Json& value) {
  const std::string again = dump_compact(value);
  return number_tokens(text) == number_tokens(again);
}

bool is_null(const Json& value) { return value.is_null(); }

std::optional<std::uint32_t> as_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const std::string* as_string(const Json& value) { return value.get_ptr<const std::string*>(); }

const Json* find(const Json& object, std::string_view key) {
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (members == nullptr) return nullptr;
  for (const auto& [k, v] : *members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// Whether no key of `known` stands twice among `members`.
template <class Members, class KeyOf>
bool known_once(const Members& members, std::initializer_list<std::string_view> known, KeyOf key_of) {
  for (std::string_view key : known)
    if (std::count_if(members.begin(), members.end(), [&](const auto& member) { return key_of(member) == key; }) > 1)
      return false;
  return true;
}

}  // namespace

RecordReader::RecordReader(const Json& value, std::initializer_list<std::string_view> known) {
  read_object(value, known);
}

namespace {

}  // namespace

std::optional<RecordReader> RecordReader::of_text(std::string_view text,
                                                  std::initializer_list<std::string_view> known) {
  // Made in its place: a reader is large, and is not moved.
  std::optional<RecordReader> made(std::in_place, Made{});
  RecordReader& reader = *made;
  if (auto count = PlainReader(text).members(reader.plain_)) {
    reader.plain_count_ = *count;
    if (known.size() > PLAIN_MEMBERS) {
      reader.ok_ = known_once(std::span(reader.plain_, reader.plain_count_), known,
                              [](const PlainMember& member) { return member.key_text(); });
      return made;
    }
    for (std::string_view key : known)
      reader.known_[reader.known_count_++] = {key.data(), static_cast<std::uint32_t>(key.size()), NO_MEMBER};
    // Each member's key among the known ones: a known key met twice fails
    // the read.
    reader.ok_ = true;
    for (std::size_t i = 0; i < reader.plain_count_; ++i) {
      const PlainMember& member = reader.plain_[i];
      for (std::size_t k = 0; k < reader.known_count_; ++k) {
        KnownKey& key = reader.known_[k];
        if (key.size != member.key_size || std::memcmp(key.key, member.key, key.size) != 0) continue;
        // The first member of the key is the one read.
        if (key.member != NO_MEMBER)
          reader.ok_ = false;
        else
          key.member = static_cast<std::uint8_t>(i);
        break;
      }
    }
    return made;
  }
  // Any other text goes to the library alone: a plain text that is no
  // object reads there as the same value, which no record is.
  auto value = parse_with_library_keeping_duplicates(text);
  if (!value) {
    made.reset();
    return made;
  }
  reader.parsed_ = std::make_unique<Json>(std::move(*value));
  reader.read_object(*reader.parsed_, known);
  return made;
}

void RecordReader::read_object(const Json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return;
  object_ = &value;
  ok_ = known_once(*value.get_ptr<const Json::object_t*>(), known,
                   [](const auto& member) -> std::string_view { return member.first; });
}

RecordReader::RecordReader(Made) {}
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

std::optional<std::string_view> RecordReader::plain_member(std::string_view key) const {
  // A known key, found from where the last one was: the same text, and
  // most often the very same characters.
  for (std::size_t left = known_count_, k = known_next_ < known_count_ ? known_next_ : 0; left != 0; --left) {
    const KnownKey& known = known_[k];
    if (known.size == key.size() &&
        (known.key == key.data() || std::memcmp(known.key, key.data(), key.size()) == 0)) {
      known_next_ = k + 1;
      if (known.member == NO_MEMBER) return std::nullopt;
      return plain_[known.member].value_text();
    }
    if (++k == known_count_) k = 0;
  }
  // Any other key: the first member of that name.
  for (std::size_t i = 0; i < plain_count_; ++i)
    if (plain_[i].key_text() == key) return plain_[i].value_text();
  return std::nullopt;
}

const Json* RecordReader::member(std::string_view key) {
  if (object_ != nullptr) return find(*object_, key);
  const auto text = plain_member(key);
  if (!text) return nullptr;
  // Checked whole when the record was taken: the value reads.
  if (!parsed_) parsed_ = std::make_unique<Json>();
  *parsed_ = *PlainReader(*text).read();
  return parsed_.get();
}

std::optional<Scalar> RecordReader::scalar(std::string_view key) const {
  if (object_ != nullptr) {
    const Json* v = find(*object_, key);
    if (v == nullptr) return std::nullopt;
    return Scalar::of_value(*v);
  }
  const auto text = plain_member(key);
  if (!text) return std::nullopt;
  return Scalar::of_text(*text);
}

std::optional<std::string_view> Scalar::value_text() const {
  const std::string* s = as_string(*value_);
  if (s == nullptr) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::uint32_t> Scalar::value_u32() const { return as_u32(*value_); }

bool Scalar::value_is_null() const { return value_->is_null(); }

Json Scalar::value() const {
  if (value_ != nullptr) return *value_;
  // Checked whole when its record was taken: the value reads.
  return *PlainReader(written_).read();
}

PlainRead each_plain_member(std::string_view text, bool (*member)(void*, std::string_view, const Scalar&),
                            void* context) {
  // The whole text is checked before any member is handed over.
  struct Slot {
    const char* key;
    const char* value;
    std::uint32_t key_size;
    std::uint32_t value_size;
  };
  Slot slots[16];
  const auto count = PlainReader(text).members(slots);
  if (!count) return PlainRead::NotPlain;
  for (std::size_t i = 0; i < *count; ++i)
    if (!member(context, std::string_view(slots[i].key, slots[i].key_size),
                Scalar::of_text(std::string_view(slots[i].value, slots[i].value_size))))
      return PlainRead::Stopped;
  return PlainRead::Read;
}


void RecordReader::text(std::string_view key, std::string& out) {
  required_scalar(key, [&](const Scalar& v) {
    const auto text = v.text();
    if (text) out.assign(*text);
    return text.has_value();
  });
}

void RecordReader::text(std::string_view key, std::optional<std::string>& out) {
  const auto v = scalar(key);
  if (!v || v->is_null()) return;
  if (const auto text = v->text())
    out.emplace(*text);
  else
    ok_ = false;
}

void RecordReader::u32(std::string_view key, std::optional<std::uint32_t>& out) {
  const auto v = scalar(key);
  if (!v || v->is_null()) return;
  out = v->u32();
  if (!out) ok_ = false;
}

}  // namespace kiv::json
