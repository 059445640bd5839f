#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <memory>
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
  // (checked, not read); absent when the text is not one.
  std::optional<std::vector<PlainMember>> members() {
    std::vector<PlainMember> members;
    members.reserve(RECORD_MEMBERS);
    skip_space();
    if (!take('{')) return std::nullopt;
    const bool read = object_members([&](std::string_view key) {
      const char* start = at_;
      if (!value(nullptr, 1)) return false;
      members.push_back({key, std::string_view(start, static_cast<std::size_t>(at_ - start))});
      return true;
    });
    if (!read) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return members;
  }

 private:
  // Deeper texts are left to the library, which has no depth limit of its
  // own: this reader recurses.
  static constexpr int MAX_DEPTH = 64;
  // The top-level members of the largest record the program keeps.
  static constexpr std::size_t RECORD_MEMBERS = 12;
  // Up to 18 digits an integer fits in 64 bits whatever its digits.
  static constexpr std::ptrdiff_t MAX_DIGITS = 18;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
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
    while (at_ != end_ && *at_ != '"') {
      const auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at_;
    }
    if (at_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  bool number(Json* out) {
    const bool negative = take('-');
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const std::ptrdiff_t count = at_ - digits;
    if (count == 0 || count > MAX_DIGITS || (*digits == '0' && count > 1)) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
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

Result<Json, std::string> parse_reporting(std::string_view text) {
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
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

// parse_keeping_duplicates's read of a text that is not plain.
std::optional<Json> parse_with_library_keeping_duplicates(std::string_view text) {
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

std::optional<RecordReader> RecordReader::of_text(std::string_view text,
                                                  std::initializer_list<std::string_view> known) {
  RecordReader reader;
  if (auto members = PlainReader(text).members()) {
    reader.plain_ = std::move(*members);
    reader.ok_ = known_once(reader.plain_, known, [](const PlainMember& member) { return member.key; });
    return reader;
  }
  // Any other text goes to the library alone: a plain text that is no
  // object reads there as the same value, which no record is.
  auto value = parse_with_library_keeping_duplicates(text);
  if (!value) return std::nullopt;
  reader.parsed_ = std::make_unique<Json>(std::move(*value));
  reader.read_object(*reader.parsed_, known);
  return reader;
}

void RecordReader::read_object(const Json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return;
  object_ = &value;
  ok_ = known_once(*value.get_ptr<const Json::object_t*>(), known,
                   [](const auto& member) -> std::string_view { return member.first; });
}

RecordReader::RecordReader() = default;
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

const std::string_view* RecordReader::plain_member(std::string_view key) const {
  for (const PlainMember& member : plain_)
    if (member.key == key) return &member.value;
  return nullptr;
}

const Json* RecordReader::member(std::string_view key) {
  if (object_ != nullptr) return find(*object_, key);
  const std::string_view* text = plain_member(key);
  if (text == nullptr) return nullptr;
  // Checked whole when the record was taken: the value reads.
  if (!parsed_) parsed_ = std::make_unique<Json>();
  *parsed_ = *PlainReader(*text).read();
  return parsed_.get();
}

namespace {

// The text of a plain string value, whose characters stand as they are
// between its quotation marks; absent for any other value.
std::optional<std::string_view> plain_string(std::string_view value) {
  if (!value.starts_with('"')) return std::nullopt;
  return value.substr(1, value.size() - 2);
}

}  // namespace

void RecordReader::text(std::string_view key, std::string& out) {
  if (object_ == nullptr) {
    const std::string_view* value = plain_member(key);
    const auto text = value ? plain_string(*value) : std::nullopt;
    if (text)
      out.assign(*text);
    else
      ok_ = false;
    return;
  }
  required(key, [&](const Json& v) {
    const std::string* s = as_string(v);
    if (s != nullptr) out = *s;
    return s != nullptr;
  });
}

void RecordReader::text(std::string_view key, std::optional<std::string>& out) {
  if (object_ == nullptr) {
    const std::string_view* value = plain_member(key);
    if (value == nullptr || *value == "null") return;
    const auto text = plain_string(*value);
    if (text)
      out.emplace(*text);
    else
      ok_ = false;
    return;
  }
  optional(key, /*null_ok=*/true, [&](const Json& v) {
    const std::string* s = as_string(v);
    if (s != nullptr) out = *s;
    return s != nullptr;
  });
}

void RecordReader::u32(std::string_view key, std::optional<std::uint32_t>& out) {
  optional(key, /*null_ok=*/true, [&](const Json& v) {
    out = as_u32(v);
    return out.has_value();
  });
}

}  // namespace kiv::json
