#include "base/json.hpp"

#include <limits>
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

std::optional<Json> parse_keeping_duplicates(std::string_view text) {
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

RecordReader::RecordReader(const Json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return;
  object_ = &value;
  ok_ = true;
  for (std::string_view key : known) {
    int seen = 0;
    for (const auto& member : *value.get_ptr<const Json::object_t*>())
      if (member.first == key) ++seen;
    if (seen > 1) ok_ = false;
  }
}

const Json* RecordReader::member(std::string_view key) const {
  return object_ == nullptr ? nullptr : find(*object_, key);
}

void RecordReader::text(std::string_view key, std::string& out) {
  required(key, [&](const Json& v) {
    const std::string* s = as_string(v);
    if (s != nullptr) out = *s;
    return s != nullptr;
  });
}

void RecordReader::text(std::string_view key, std::optional<std::string>& out) {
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
