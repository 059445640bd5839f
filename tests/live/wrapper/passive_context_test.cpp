/*
 * Checks the passive-context block built from a Self's alarm file. debug_quoted escapes text for
 * display, render_passive_context keeps only alarms strictly after now in file order and wraps
 * them in a PASSIVE_CONTEXT block naming the file, and compose_passive_context reads alice.json
 * under pulse_dir. Whenever there is no file, bad JSON, or nothing upcoming, the result is an
 * empty string.
 */
#include "live/wrapper/passive_context.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DebugQuotedTest, Cases) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain 'single' text", "\"plain 'single' text\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {std::string("a\nb\rc\td\0e", 9), "\"a\\nb\\rc\\td\\0e\""},
      {"bell\x07 del\x7f", "\"bell\\u{7} del\\u{7f}\""},
      {"e\u0301 caf\u00e9 \u200b\u202e \u2028", "\"e\\u{301} caf\u00e9 \\u{200b}\\u{202e} \\u{2028}\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted);
}

TEST(PassiveContextTest, OnlyAlarmsStillToComeInFileOrder) {
  const std::int64_t now = 1'700'000'000;
  const std::string file = "/home/u/qor/pulses/alice.json";
  EXPECT_EQ(render_passive_context({}, now, file), "");
  // An alarm at exactly now counts as past, like the older ones, so the block is empty.
  EXPECT_EQ(render_passive_context({{"gone", now - 10}, {"old", now - 3600}, {"now", now}}, now, file), "");
  // Only "future" remains: now + 3600 = 1700003600.
  EXPECT_EQ(render_passive_context({{"expired", now - 100}, {"future", now + 3600}}, now, file),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch 1700003600: \"future\"\nFile path: "
            "/home/u/qor/pulses/alice.json\n[/PASSIVE_CONTEXT]\n");
  const std::string both = render_passive_context({{"a", now + 100}, {"b", now + 200}}, now, file);
  EXPECT_LT(both.find("\"a\""), both.find("\"b\""));
}

TEST(PassiveContextTest, ReadsTheSelfsAlarmFile) {
  testing::KivHome home;
  auto env = home.activate();
  EXPECT_EQ(compose_passive_context(testing::agent_id("alice")), "");
  const auto file = pulse_dir().value() / "alice.json";
  const std::int64_t now = platform::unix_now();
  const auto write = [&](const std::string& text) { testing::write_file(file, text); };
  write("not json");
  EXPECT_EQ(compose_passive_context(testing::agent_id("alice")), "");
  // A single object instead of a list yields nothing.
  write(R"({"epoch": 1, "message": "an object, not a list"})");
  EXPECT_EQ(compose_passive_context(testing::agent_id("alice")), "");
  write("[]");
  EXPECT_EQ(compose_passive_context(testing::agent_id("alice")), "");
  // The doubled braces are fmt escapes for literal JSON braces. The list holds a past alarm, a
  // fractional epoch, an entry with no message, and a valid future alarm with an extra key.
  write(fmt::format(R"([{{"epoch": {}, "message": "expired"}}, {{"epoch": {}.5, "message": "fraction"}},
                       {{"epoch": {}}}, {{"epoch": {}, "message": "future", "extra": true}}])",
                    now - 100, now + 50, now + 60, now + 3600));
  const std::string block = compose_passive_context(testing::agent_id("alice"));
  EXPECT_THAT(block, HasSubstr("OUTSTANDING_PULSES"));
  EXPECT_THAT(block, HasSubstr(fmt::format("  epoch {}: \"future\"\n", now + 3600)));
  EXPECT_THAT(block, HasSubstr("File path: " + file.string() + "\n"));
  EXPECT_THAT(block, Not(HasSubstr("expired")));
  EXPECT_THAT(block, Not(HasSubstr("fraction")));
  // Only the future alarm with an extra key is rendered. The fractional and message-less entries
  // are dropped.
  EXPECT_EQ(testing::count_of(block, "epoch "), 1u);
}

}  // namespace
}  // namespace kiv::wrapper
