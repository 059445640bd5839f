/*
 * Exercises the JSON layer: compact and pretty dumping, the strict one-value parser that folds
 * repeated keys, and a duplicate-keeping parser checked against it on random texts. It also covers
 * RecordReader's typed reads from a parsed value or straight from text, the integer range helpers,
 * the number-survival check for rewrites, the nesting bound and the size-bounded pretty dump.
 * Throughout, json::parse is the reference whose answers the other paths must match.
 */
#include "base/json.hpp"

#include <gmock/gmock.h>
#include <functional>
#include <limits>
#include <random>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kiv {
namespace {

using json::Json;

// A parse failure is recorded, but the test goes on with a null value, so one bad row does not
// hide the rest.
Json parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

// Compact dumps keep members in insertion order rather than sorted, and emit non-ASCII, slash and
// DEL raw. Only quote, backslash and control bytes are escaped, and an invalid UTF-8 byte becomes
// U+FFFD.
TEST(JsonDumpTest, CompactOutput) {
  struct Row {
    const char* name;
    Json value;
    std::string text;
  };
  const Row rows[] = {
      {"no_white_space", parsed(R"( { "b" : 1 , "a" : [ 1 , 2 , { "c" : null } ] } )"),
       R"({"b":1,"a":[1,2,{"c":null}]})"},
      {"insertion_order_kept", parsed(R"({"z":1,"a":2,"m":3})"), R"({"z":1,"a":2,"m":3})"},
      {"empty_containers", parsed(R"({"o":{},"a":[]})"), R"({"o":{},"a":[]})"},
      {"numbers", parsed(R"([0,-3,1.5,18446744073709551615,-9223372036854775808])"),
       "[0,-3,1.5,18446744073709551615,-9223372036854775808]"},
      {"literals", parsed("[true,false,null]"), "[true,false,null]"},
      {"non_ascii_raw", Json("zo\u00eb \u2713 \U0001F600 \u00a0"), "\"zo\u00eb \u2713 \U0001F600 \u00a0\""},
      {"non_ascii_key_raw", Json{{"cl\u00e9", "v"}}, "{\"cl\u00e9\":\"v\"}"},
      {"quote_and_backslash", Json("a\"b\\c"), R"("a\"b\\c")"},
      {"slash_and_del_raw", Json("a/b\x7f"), "\"a/b\x7f\""},
      {"short_escapes", Json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other_controls", Json(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
      {"invalid_utf8_replaced", Json("a\xff" "b"), "\"a\uFFFDb\""},
  };
  for (const Row& row : rows) EXPECT_EQ(json::dump_compact(row.value), row.text) << row.name;
}

// Pretty dumps indent two spaces per level and put a space after each colon, while an empty object
// or array stays on one line.
TEST(JsonDumpTest, PrettyOutput) {
  struct Row {
    const char* name;
    Json value;
    std::string text;
  };
  const Row rows[] = {
      {"scalar", Json(5), "5"},
      {"empty_object", Json::object(), "{}"},
      {"empty_array", Json::array(), "[]"},
      {"flat", parsed(R"({"a":1,"b":"x"})"), "{\n  \"a\": 1,\n  \"b\": \"x\"\n}"},
      {"nested", parsed(R"({"a":[1,{"b":null}],"c":{}})"),
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}"},
      {"non_ascii_raw_controls_escaped", Json{{"k", "zo\u00eb\n"}}, "{\n  \"k\": \"zo\u00eb\\n\"\n}"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::dump_pretty(row.value), row.text) << row.name;
}

// A repeated key keeps the place of its first appearance but takes its last value, at any depth.
// parse_reporting must accept exactly the same texts and give a non-empty reason when it refuses.
TEST(JsonParseTest, AcceptsOneValueAndFoldsRepeatedKeys) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> compact;  // absent: refused
  };
  const Row rows[] = {
      {"object", R"({"a":1})", R"({"a":1})"},
      {"white_space_around", " \n\t{\"a\":1}\r\n ", R"({"a":1})"},
      {"scalar", "42", "42"},
      {"repeat_keeps_first_place_takes_later_value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"nested_repeat", R"({"x":{"k":1,"k":2}})", R"({"x":{"k":2}})"},
      {"empty", "", std::nullopt},
      {"blank", "  ", std::nullopt},
      {"two_values", "{} {}", std::nullopt},
      {"trailing_comma", R"({"a":1,})", std::nullopt},
      {"comment", "{} // c", std::nullopt},
      {"single_quotes", "{'a':1}", std::nullopt},
      {"unclosed", R"({"a":[1)", std::nullopt},
      {"bare_word", "yes", std::nullopt},
  };
  for (const Row& row : rows) {
    auto value = json::parse(row.text);
    ASSERT_EQ(value.has_value(), row.compact.has_value()) << row.name;
    if (value) {
      EXPECT_EQ(json::dump_compact(*value), *row.compact) << row.name;
    }
    auto reported = json::parse_reporting(row.text);
    ASSERT_EQ(reported.ok(), row.compact.has_value()) << row.name;
    if (reported) {
      EXPECT_EQ(*reported, *value) << row.name;
    } else {
      EXPECT_FALSE(reported.error().empty()) << row.name;
    }
  }
}

// Here no member is dropped: repeats stay as separate members in written order, nested ones too.
TEST(JsonParseTest, KeepingDuplicatesKeepsEveryMemberInPlace) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> compact;  // absent: refused
  };
  const Row rows[] = {
      {"no_repeat", R"({"a":1,"b":[2]})", R"({"a":1,"b":[2]})"},
      {"repeat_stays_separate", R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})"},
      {"repeat_in_nested_object", R"({"x":{"k":1,"k":"2"}})", R"({"x":{"k":1,"k":"2"}})"},
      {"repeat_in_array_item", R"([{"k":null,"k":null},{"k":1}])", R"([{"k":null,"k":null},{"k":1}])"},
      {"deep", R"({"a":{"b":{"c":[{"d":1,"d":2}]}},"a":0})", R"({"a":{"b":{"c":[{"d":1,"d":2}]}},"a":0})"},
      {"scalar", "\"t\"", "\"t\""},
      {"white_space_around", "\n {\"a\":1} \n", R"({"a":1})"},
      {"empty", "", std::nullopt},
      {"two_values", "{} {}", std::nullopt},
      {"unclosed", R"({"a":1,"a":)", std::nullopt},
      {"not_json", "{not json", std::nullopt},
  };
  for (const Row& row : rows) {
    auto value = json::parse_keeping_duplicates(row.text);
    ASSERT_EQ(value.has_value(), row.compact.has_value()) << row.name;
    if (value) {
      EXPECT_EQ(json::dump_compact(*value), *row.compact) << row.name;
    }
  }
  // A lookup meets the first member of a repeated name.
  auto value = json::parse_keeping_duplicates(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  ASSERT_NE(json::find(*value, "a"), nullptr);
  EXPECT_EQ(*json::find(*value, "a"), 1);
  EXPECT_EQ(json::find(*value, "b"), nullptr);
  EXPECT_EQ(json::find(Json::array(), "a"), nullptr);
}

// The same value and kind, number kinds included (5 and 5u compare equal).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Both pointers are non-null because the types were checked equal just above.
    const auto& x = *a.get_ptr<const Json::object_t*>();
    const auto& y = *b.get_ptr<const Json::object_t*>();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const auto& m, const auto& n) { return m.first == n.first && same(m.second, n.second); });
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Texts near and across the edges of plain records, each read as the
// library reads it: the same texts refused, the same values and number
// kinds built. The texts have no repeated keys, so the library's folding
// read is the reference.
TEST(JsonParseTest, KeepingDuplicatesReadsEveryTextAsTheLibraryDoes) {
  // The atoms mix well-formed and malformed numbers, literals and strings, including leading
  // zeros, values past 64 bits and strings with bad bytes, so both readers meet the same edge
  // cases.
  const std::vector<std::string> atoms = {
      "0", "-0", "01", "-01", "7", "-7", "1.5", "1e3", "2E-1", "-", "--1", "+1", "999999999999999999",
      "-999999999999999999", "1000000000000000000", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "true", "false", "null", "nul", "tru", "True",
      R"("")", R"("text")", R"("a\"b")", R"("a\\b")", R"("\u00e9")", R"("\ud800")", "\"caf\xc3\xa9\"",
      "\"bad\xc3\"", "\"tab\there\"", "\"del\x7f\"", "\"\xef\xbb\xbf\"", "\"unclosed"};
  const std::string stray = "{}[],:\"\\ \t\n-.e\x01\x7f\xc3\xef";
  // A fixed seed makes every round, and so any failing text, repeat on each run.
  std::mt19937 rng(20261212);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // There is one chance in three of a single whitespace character, so spacing varies around every
  // token.
  auto space = [&]() -> std::string { return pick(3) == 0 ? std::string(1, " \n\t\r"[pick(4)]) : ""; };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3 only atoms are drawn, which caps containers at four levels. Keys run from k0 to
    // k3 within each object, so no text repeats a key and the folding parser is a fair reference.
    const std::size_t kind = depth > 3 ? 2 : pick(4);
    if (kind == 0) {
      std::string text = "{" + space();
      const std::size_t members = pick(4);
      for (std::size_t i = 0; i < members; ++i)
        text += (i ? "," : "") + space() + "\"k" + std::to_string(i) + "\"" + space() + ":" + value(depth + 1);
      return text + space() + "}";
    }
    if (kind == 1) {
      std::string text = "[";
      const std::size_t items = pick(4);
      for (std::size_t i = 0; i < items; ++i) text += (i ? "," : "") + space() + value(depth + 1);
      return text + "]";
    }
    return space() + atoms[pick(atoms.size())] + space();
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = value(0);
    // One slip in three: a character dropped, doubled or replaced.
    if (pick(3) == 0 && !text.empty()) {
      const std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, text[at]); break;
        default: text[at] = stray[pick(stray.size())]; break;
      }
    }
    // One text in fifty gets the same three-byte prefix, and both readers must treat it alike.
    if (pick(50) == 0) text = "\xef\xbb\xbf" + text;
    auto ours = json::parse_keeping_duplicates(text);
    auto library = json::parse(text);
    ASSERT_EQ(ours.has_value(), library.has_value()) << text;
    if (ours) {
      ++accepted;
      ASSERT_TRUE(same(*ours, *library)) << text << "\n" << json::dump_compact(*ours);
    }
  }
  // At least 2,000 of the 20,000 texts must be accepted, so the value comparison is not vacuous.
  EXPECT_GT(accepted, 2000);
  // Nested as deep as any text may be: past the fast reader, to the library.
  const std::string deep = std::string(json::MAX_NESTING, '[') + std::string(json::MAX_NESTING, ']');
  EXPECT_TRUE(json::parse_keeping_duplicates(deep));
}

// A record read from its text takes each text value eight characters at a
// time: every byte, at every place of a word and across two words, is taken
// or refused as the library takes or refuses it, and a text that is taken
// reads as the library reads it.
TEST(JsonTypedReadTest, RecordTextsReadEveryByteAsTheLibraryDoes) {
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string value(20, 'v');
      value[at] = static_cast<char>(byte);
      for (const std::string& text : {R"({"t":")" + value + R"(","n":7})", R"({"n":7,"t":")" + value + R"("})"}) {
        auto reader = json::RecordReader::of_text(text, {"t", "n"});
        auto library = json::parse(text);
        ASSERT_EQ(reader.has_value(), library.has_value()) << byte << " at " << at;
        if (!reader) continue;
        // Any text the reader accepts must be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(text)) << byte << " at " << at;  // only UTF-8 reads
        std::string t;
        std::optional<std::uint32_t> n;
        reader->text("t", t);
        reader->u32("n", n);
        ASSERT_TRUE(reader->ok()) << byte << " at " << at;
        EXPECT_EQ(t, (*library)["t"].get<std::string>()) << byte << " at " << at;
        EXPECT_EQ(n, 7u);
      }
    }
  }
}

// Members asked for in another order than they are written, asked for twice,
// or not there, and records of more members than a plain read holds: each
// read as the parsed value reads.
TEST(JsonTypedReadTest, RecordTextsAnswerInAnyOrder) {
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  many += "}";
  const std::vector<std::string> texts = {R"({"a":"x","b":1,"c":null,"d":"-0"})", R"({"d":-0,"c":"y","b":null})",
                                          R"({"a":1,"a":2,"b":"z"})", many};
  const std::vector<std::string_view> keys = {"c", "a", "k19", "d", "a", "b", "k0", "zz", "b"};
  for (const std::string& text : texts) {
    auto from_text = json::RecordReader::of_text(text, {"a", "b", "c", "d"});
    auto value = json::parse_keeping_duplicates(text);
    ASSERT_TRUE(from_text && value) << text;
    json::RecordReader from_value(*value, {"a", "b", "c", "d"});
    EXPECT_EQ(from_text->ok(), from_value.ok()) << text;
    for (std::string_view key : keys) {
      std::optional<std::string> a, b;
      std::optional<std::uint32_t> x, y;
      from_text->text(key, a);
      from_value.text(key, b);
      EXPECT_EQ(a, b) << text << " " << key;
      // Fresh readers with no known members are built for each key, so each u32 read and its ok()
      // stand alone, free of earlier reads' failures.
      auto copy_text = json::RecordReader::of_text(text, {});
      json::RecordReader copy_value(*value, {});
      copy_text->u32(key, x);
      copy_value.u32(key, y);
      EXPECT_EQ(x, y) << text << " " << key;
      EXPECT_EQ(copy_text->ok(), copy_value.ok()) << text << " " << key;
    }
    EXPECT_EQ(from_text->ok(), from_value.ok()) << text;
  }
}

// as_u32 spans 0 to 4294967295 and as_i64 the signed 64-bit range. Any fraction or exponent is
// refused even for a whole value such as 1.0 or 1E0, as is every non-number.
TEST(JsonTypedReadTest, IntegersWithinTheirRange) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  const Row rows[] = {
      {"0", 0u, 0},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"-1", std::nullopt, -1},
      {"9223372036854775807", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // beyond 64 bits
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"1E0", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    Json v = parsed(row.text);
    EXPECT_EQ(json::as_u32(v), row.u32) << row.text;
    EXPECT_EQ(json::as_i64(v), row.i64) << row.text;
  }
  EXPECT_EQ(json::as_string(parsed("5")), nullptr);
  ASSERT_NE(json::as_string(parsed("\"5\"")), nullptr);
  EXPECT_EQ(*json::as_string(parsed("\"5\"")), "5");
  EXPECT_TRUE(json::is_null(parsed("null")));
  EXPECT_FALSE(json::is_null(parsed("0")));
}

// ok() turns false once any read fails. A repeated known key fails even with equal values, while
// an unknown key may repeat, and null passes only where the target is optional.
TEST(JsonTypedReadTest, RecordReaderRefusesWhatTheRecordCannotHold) {
  // The record: a required text "t", an optional text "o" and an optional
  // number "n".
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  const Row rows[] = {
      {"full", R"({"t":"x","o":"y","n":7})", true},
      {"only_required", R"({"t":"x"})", true},
      {"nulls_for_optionals", R"({"t":"x","o":null,"n":null})", true},
      {"unknown_key_repeated", R"({"t":"x","u":1,"u":2})", true},
      {"known_key_repeated", R"({"t":"x","t":"x"})", false},
      {"optional_key_repeated", R"({"t":"x","n":1,"n":1})", false},
      {"required_missing", R"({"o":"y"})", false},
      {"required_null", R"({"t":null})", false},
      {"text_as_number", R"({"t":5})", false},
      {"optional_text_as_list", R"({"t":"x","o":[]})", false},
      {"number_as_text", R"({"t":"x","n":"7"})", false},
      {"number_out_of_range", R"({"t":"x","n":4294967296})", false},
      {"number_negative", R"({"t":"x","n":-1})", false},
      {"number_with_fraction", R"({"t":"x","n":7.0})", false},
      {"number_with_exponent", R"({"t":"x","n":7e0})", false},
      {"number_as_bool", R"({"t":"x","n":true})", false},
      {"not_an_object", R"([{"t":"x"}])", false},
  };
  for (const Row& row : rows) {
    auto value = json::parse_keeping_duplicates(row.text);
    ASSERT_TRUE(value) << row.name;
    json::RecordReader r(*value, {"t", "o", "n"});
    std::string t;
    std::optional<std::string> o;
    std::optional<std::uint32_t> n;
    r.text("t", t);
    r.text("o", o);
    r.u32("n", n);
    EXPECT_EQ(r.ok(), row.reads) << row.name;
    if (row.reads) {
      EXPECT_EQ(t, "x") << row.name;
    }
  }
}

// required and optional take a predicate for the value. An absent optional passes whatever null_ok
// says, while null passes only with null_ok true.
TEST(JsonTypedReadTest, RecordReaderCustomMembers) {
  auto value = json::parse_keeping_duplicates(R"({"req":[1,2],"opt":null})");
  ASSERT_TRUE(value);
  auto is_list = [](const Json& v) { return v.is_array(); };
  {
    json::RecordReader r(*value, {"req", "opt"});
    r.required("req", is_list);
    r.optional("opt", /*null_ok=*/true, is_list);
    r.optional("absent", /*null_ok=*/false, is_list);
    EXPECT_TRUE(r.ok());
  }
  {
    json::RecordReader r(*value, {"req", "opt"});
    r.optional("opt", /*null_ok=*/false, is_list);  // null is a wrong value here
    EXPECT_FALSE(r.ok());
  }
  {
    json::RecordReader r(*value, {"req", "opt"});
    r.required("absent", is_list);
    EXPECT_FALSE(r.ok());
  }
}

// numbers_survive_rewrite is true only when dumping the parsed value prints each number as
// written. 1.0 and integers within 64 bits keep their text; 1.50, exponents, larger integers and
// -0 do not, and digits inside strings are not counted.
TEST(JsonRewriteTest, NumbersSurviveOnlyWhenWrittenBackWithTheSameText) {
  struct Case {
    const char* text;
    bool survives;
  };
  const Case cases[] = {
      {R"({"a":1,"b":-7,"c":[0,18446744073709551615,-9223372036854775808]})", true},
      {R"({"a":1.5,"b":0.25,"c":1.0})", true},
      {R"({"s":"1.50 and 1e3 inside a string \" 2.50"})", true},
      {R"({"a":true,"b":null,"c":false})", true},
      {R"({"a":1.50})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1E3})", false},
      {R"({"a":1234567890123456789012345})", false},
      {R"({"a":-0})", false},
      {R"({"a":1,"a":2})", false},  // the repeated key's first value would go
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(json::numbers_survive_rewrite(c.text, *value), c.survives) << c.text;
  }
}

// Texts whose arrays or objects nest `depth` deep, in each shape a file can
// take: arrays, objects, and the two in turn.
std::vector<std::pair<std::string, std::string>> nested_texts(std::size_t depth) {
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects, mixed;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  for (std::size_t i = 0; i < depth; ++i) mixed += i % 2 ? "[" : "{\"m\":";
  mixed += "null";
  for (std::size_t i = depth; i-- > 0;) mixed += i % 2 ? "]" : "}";
  return {{"arrays", arrays}, {"objects", objects}, {"mixed", mixed}};
}

// Each of the four parse entry points must accept exactly MAX_NESTING levels and refuse one more,
// in every shape, and parse_reporting names the bound in its message.
TEST(JsonParseTest, TextsNestedPastTheBoundAreRefusedByEveryParse) {
  for (std::size_t depth : {std::size_t{1}, std::size_t{json::MAX_NESTING}, std::size_t{json::MAX_NESTING} + 1,
                            std::size_t{3000}, std::size_t{300000}}) {
    for (const auto& [shape, text] : nested_texts(depth)) {
      SCOPED_TRACE(shape + " " + std::to_string(depth) + " deep");
      const bool within = depth <= std::size_t{json::MAX_NESTING};
      EXPECT_EQ(static_cast<bool>(json::parse(text)), within);
      EXPECT_EQ(static_cast<bool>(json::parse_keeping_duplicates(text)), within);
      EXPECT_EQ(static_cast<bool>(json::RecordReader::of_text(text, {"a", "m"})), within);
      auto reported = json::parse_reporting(text);
      EXPECT_EQ(static_cast<bool>(reported), within);
      if (!within) {
        EXPECT_EQ(reported.error(), "nested deeper than 64 levels");
      }
    }
  }
  // Brackets inside texts, escaped quotation marks included, nest nothing.
  const std::string brackets(5000, '[');
  // A quote escaped with a backslash does not end the string, so the brackets after it stay inside
  // it.
  EXPECT_TRUE(json::parse(R"({"a":"\")" + brackets + R"("})"));
  // An escaped backslash leaves the closing quote in force, so the brackets lie inside the string
  // that ends at the last quote.
  EXPECT_TRUE(json::parse_keeping_duplicates(R"(["\\)" + brackets + R"("])"));
}

// dump_pretty_bounded(value, n) returns the pretty text only while it fits what a source of n
// bytes allows: MAX_REWRITE_GROWTH bytes per source byte plus MAX_REWRITE_SLACK.
TEST(JsonRewriteTest, APrettyRewriteIsBoundByTheSizeOfItsSource) {
  const std::string swelling = [] {
    std::string text = "[";
    for (int i = 0; i < 50; ++i) text += (i ? "," : "") + std::string(60, '[') + std::string(60, ']');
    return text + "]";
  }();
  for (const std::string& text :
       {swelling, std::string(R"x({"permissions":{"allow":["Bash(ls:*)","Read"]},"env":{"A":"1"},"n":[1,2]})x"),
        std::string("{}"), std::string(R"({"a":{"b":{"c":[{},[],"x"]}}})")}) {
    const Json value = parsed(text);
    const std::string pretty = json::dump_pretty(value);
    // The smallest source that allows this rewrite, counted from the shape
    // alone, is exactly the one the text itself needs.
    const std::size_t over = pretty.size() > json::MAX_REWRITE_SLACK ? pretty.size() - json::MAX_REWRITE_SLACK : 0;
    // Ceiling division gives the smallest source size whose allowance covers the pretty text, and
    // zero when the slack alone covers it.
    const std::size_t least = (over + json::MAX_REWRITE_GROWTH - 1) / json::MAX_REWRITE_GROWTH;
    EXPECT_EQ(json::dump_pretty_bounded(value, least), pretty) << text;
    if (least > 0) {
      EXPECT_EQ(json::dump_pretty_bounded(value, least - 1), std::nullopt) << text;
    }
    // Checks the same bound against the plain figures of 8 per source byte plus 4096.
    EXPECT_EQ(json::dump_pretty_bounded(value, text.size()).has_value(), pretty.size() <= 8 * text.size() + 4096);
  }
  // The swelling text is 6,051 characters. Pretty printing its 50 groups of 60 nested arrays puts
  // every level on its own indented lines, far past 8 × 6051 + 4096 = 52,504.
  EXPECT_EQ(json::dump_pretty_bounded(parsed(swelling), swelling.size()), std::nullopt);
}

}  // namespace
}  // namespace kiv
