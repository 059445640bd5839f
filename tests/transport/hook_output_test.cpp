#include "transport/hook_output.hpp"

#include <gmock/gmock.h>

#include "base/text.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view HIGH_BANNER_START = "[KIV SYSTEM - HIGHEST PRIORITY]";
constexpr std::string_view HIGH_BANNER =
    "[KIV SYSTEM - HIGHEST PRIORITY] You have received high-priority kiv messages above. STOP your current task and "
    "acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
constexpr std::string_view INFO_BANNER = "[KIV SYSTEM] Informational kiv messages above \u2014 no acknowledgment "
                                         "needed. Continue your current task.";

TEST(KivMessagesTest, PrioritiesAndBanners) {
  struct Case {
    const char* name;
    std::vector<KivMessage> messages;
    std::vector<std::string> priorities;
    std::string banner;  // "high", "info" or ""
  };
  const Case cases[] = {
      {"agent", {{"mira", "please reply"}}, {"high"}, "high"},
      {"psyche only", {{"ada-psyche", "brief"}, {"ada-psyche", "more"}}, {"normal", "normal"}, ""},
      {"psyche and agent", {{"ada-psyche", "brief"}, {"mira", "please reply"}}, {"normal", "high"}, "high"},
      {"notice", {{"ada-w1", "[WORKING_PERCH_NOTICE] Your perch is ada-w1"}}, {"info"}, "info"},
      {"notice from a psyche", {{"ada-psyche", "x [WORKING_PERCH_NOTICE] x"}}, {"info"}, "info"},
      {"notice and agent", {{"w", "[WORKING_PERCH_NOTICE] x"}, {"mira", "hi"}}, {"info", "high"}, "high"},
      {"system sender", {{"version-change", "<qor-version-changelog>...</qor-version-changelog>"}}, {"high"}, "high"},
      {"anonymous", {{"", "hi"}}, {"high"}, "high"},
  };
  for (const Case& c : cases) {
    const std::string block = format_kiv_messages(c.messages);
    std::string expected = "<kiv_messages>\n";
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      expected += "<kiv_message from=\"" + xml_escape(c.messages[i].from) + "\" priority=\"" + c.priorities[i] +
                  "\">" + xml_escape(c.messages[i].body) + "</kiv_message>\n";
    expected += "</kiv_messages>\n\n";
    ASSERT_THAT(block, StartsWith(expected)) << c.name;
    const std::string banner = block.substr(expected.size());
    if (c.banner == "high") {
      EXPECT_THAT(banner, StartsWith(HIGH_BANNER_START)) << c.name;
      EXPECT_EQ(banner.size(), 299u) << c.name;
    } else if (c.banner == "info") {
      EXPECT_EQ(banner, INFO_BANNER) << c.name;
      EXPECT_EQ(banner.size(), 103u);
    } else {
      EXPECT_EQ(banner, "") << c.name;
    }
  }
}

TEST(KivMessagesTest, EmptyListAndEscapes) {
  EXPECT_EQ(format_kiv_messages({}), "<kiv_messages>\n</kiv_messages>\n\n");
  EXPECT_EQ(xml_escape("a<b>&c\"d'\n"), "a&lt;b&gt;&amp;c\"d'\n");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  const std::string block = format_kiv_messages({{"a\"<b>", "x & <y>\nz"}});
  EXPECT_THAT(block, HasSubstr("<kiv_message from=\"a\"&lt;b&gt;\" priority=\"high\">x &amp; &lt;y&gt;\nz"
                               "</kiv_message>\n"));
  for (std::string_view body : {"", "hello world", "an ordinary message", "<qor-version-changelog>"})
    EXPECT_FALSE(is_informational(body)) << body;
  EXPECT_TRUE(is_informational("[WORKING_PERCH_NOTICE] Your perch is ada-w3"));
}

// A psyche message (no banner) whose body makes the block exactly `size` bytes.
std::vector<KivMessage> block_of(std::size_t size, std::string_view tail = "") {
  const std::size_t frame = format_kiv_messages({{"p-psyche", ""}}).size();
  std::string body(size - frame - tail.size(), 'x');
  body += tail;
  return {{"p-psyche", body}};
}

TEST(KivMessagesTest, TheCapCutsOnACharacterBoundary) {
  const std::string notice(KIV_MESSAGES_TRUNCATION_NOTICE);
  EXPECT_EQ(notice.size(), 54u);
  struct Case {
    const char* name;
    std::size_t size;
    std::string_view tail;  // bytes at the end of the body
    std::size_t kept;       // bytes of the block before the notice, or 0 for none
    std::size_t whole;      // messages wholly in the block
  };
  // The closing tag and line follow the body: 14 + 1 + 17 bytes.
  const Case cases[] = {
      {"exactly the cap", 9500, "", 0, 1},
      {"one byte over: the final line feed goes", 9501, "", 9500, 1},
      {"far over", 20000, "", 9500, 0},
      // A three-byte character whose last byte would be byte 9501.
      {"cut inside a character", 9500 + 32 + 1, "\u20ac", 9498, 0},
  };
  for (const Case& c : cases) {
    auto messages = block_of(c.size, c.tail);
    const KivMessagesBlock block = render_kiv_messages(messages);
    EXPECT_TRUE(is_valid_utf8(block.text)) << c.name;
    if (c.kept == 0) {
      EXPECT_EQ(block.text.size(), c.size) << c.name;
      EXPECT_EQ(block.whole_messages, 1u) << c.name;
    } else {
      EXPECT_EQ(block.text.size(), c.kept + notice.size()) << c.name;
      EXPECT_THAT(block.text, EndsWith(notice)) << c.name;
      EXPECT_EQ(block.text.substr(0, c.kept), format_kiv_messages(messages).substr(0, c.kept)) << c.name;
      EXPECT_EQ(block.whole_messages, c.whole) << c.name;
    }
  }
}

TEST(KivMessagesTest, CountsTheMessagesWhollyShown) {
  std::vector<KivMessage> messages(30, KivMessage{"mira", std::string(400, 'm')});
  const KivMessagesBlock block = render_kiv_messages(messages);
  ASSERT_THAT(block.text, EndsWith(KIV_MESSAGES_TRUNCATION_NOTICE));
  const std::string kept = block.text.substr(0, block.text.size() - KIV_MESSAGES_TRUNCATION_NOTICE.size());
  EXPECT_EQ(testing::count_of(kept, "</kiv_message>"), block.whole_messages);
  EXPECT_GT(block.whole_messages, 0u);
  EXPECT_LT(block.whole_messages, messages.size());
}

TEST(HookInputTest, EachStepReadsItsKeysByTheOneRule) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;  // the read of "session_id" and "source" succeeds
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"claude code's shape", R"({"session_id":"s-1","transcript_path":"/t","cwd":"/","hook_event_name":"SessionStart","source":"startup"})",
       true, "s-1"},
      {"empty", "", false, std::nullopt},
      {"not json", "not json", false, std::nullopt},
      {"an array", R"(["session_id"])", false, std::nullopt},
      {"trailing junk", R"({"session_id":"s"} x)", false, std::nullopt},
      {"repeated key", R"({"session_id":"a","session_id":"b"})", false, std::nullopt},
      {"mistyped key", R"({"session_id":1})", false, std::nullopt},
      {"mistyped other step's key", R"({"session_id":"s","source":true})", false, "s"},
      {"null", R"({"session_id":null})", true, std::nullopt},
      {"empty id", R"({"session_id":""})", true, std::nullopt},
      {"no id", R"({})", true, std::nullopt},
      {"unknown keys repeated", R"({"session_id":"s","x":1,"x":2})", true, "s"},
      {"shell injection", R"({"session_id":"\"; touch X; \""})", true, std::nullopt},
      {"command substitution", R"j({"session_id":"$(touch X)"})j", true, std::nullopt},
      {"line feed", R"({"session_id":"a\nexport X=1"})", true, std::nullopt},
      {"129 characters", R"({"session_id":")" + std::string(129, 'a') + "\"}", true, std::nullopt},
      {"not utf-8", "{\"session_id\":\"s\xff\"}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const HookInput input = HookInput::from_text(c.text);
    EXPECT_EQ(input.texts({"session_id", "source"}).has_value(), c.reads) << c.name;
    EXPECT_EQ(input.session_id(), c.session) << c.name;
  }
}

TEST(HookInputTest, AgentSessions) {
  EXPECT_TRUE(HookInput::from_text(R"({"session_id":"s","agent_type":"psyche"})").is_agent_session());
  EXPECT_TRUE(HookInput::from_text(R"({"session_id":"s","agent_id":"x"})").is_agent_session());
  EXPECT_FALSE(HookInput::from_text(R"({"session_id":"s","agent_type":null})").is_agent_session());
  EXPECT_FALSE(HookInput::from_text(R"({"session_id":"s"})").is_agent_session());
}

TEST(HookOutputTest, OneCompactLineWithKeysInOrder) {
  EXPECT_EQ(hook_specific_output_line("PreToolUse", "a\n\"b\""),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"a\\n\\\"b\\\"\"}}\n");
}

// The block as the hooks built it before they kept only what can show: the
// whole text first, escaped by replacing, then cut.
KivMessagesBlock whole_block(const std::vector<KivMessage>& messages) {
  const auto escape = [](std::string_view text) {
    return replace_all(replace_all(replace_all(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
  };
  std::string text = "<kiv_messages>\n";
  std::vector<std::size_t> line_ends;
  bool high = false, info = false;
  for (const KivMessage& m : messages) {
    const std::string_view priority = classify_priority(m.from, m.body);
    high = high || priority == "high";
    info = info || priority == "info";
    text += "<kiv_message from=\"" + escape(m.from) + "\" priority=\"" + std::string(priority) + "\">" +
            escape(m.body) + "</kiv_message>";
    line_ends.push_back(text.size());
    text += "\n";
  }
  text += "</kiv_messages>\n\n";
  if (high)
    text += HIGH_BANNER;
  else if (info)
    text += INFO_BANNER;
  KivMessagesBlock block;
  std::size_t cut = text.size();
  if (text.size() > KIV_MESSAGES_MAX_BYTES) {
    cut = KIV_MESSAGES_MAX_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + std::string(KIV_MESSAGES_TRUNCATION_NOTICE);
  }
  block.text = text;
  while (block.whole_messages < line_ends.size() && line_ends[block.whole_messages] <= cut) ++block.whole_messages;
  return block;
}

// A long message is measured and classed whole but kept only as far as the
// block can show it: the block, its cut and the count of messages wholly in
// it are those of the whole text. The cut falls among entities and 2-, 3-
// and 4-byte characters; the notice that makes a message informational lies
// far past the cap.
TEST(KivMessagesTest, ALongMessageGivesTheBlockOfTheWholeText) {
  const std::string long_body = testing::every_kind_body(1 << 20, 11);
  std::vector<std::vector<KivMessage>> lists = {
      {{"mira", long_body}},
      {{"ada-psyche", long_body + " [WORKING_PERCH_NOTICE]"}},
      {{"ada-psyche", "brief"}, {"mira&co", long_body}, {"ines", "after the cut"}},
  };
  // Short messages that bring the cut onto every byte of a 4-byte character.
  for (std::size_t pad = 0; pad < 8; ++pad) {
    std::vector<KivMessage> list(20, KivMessage{"ada-psyche", std::string(400 + pad, 'p') + "\xF0\x9F\x98\x80<&>"});
    lists.push_back(std::move(list));
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const KivMessagesBlock expected = whole_block(lists[i]);
    const KivMessagesBlock block = render_kiv_messages(lists[i]);
    EXPECT_EQ(block.text, expected.text) << i;
    EXPECT_EQ(block.whole_messages, expected.whole_messages) << i;
  }
}

}  // namespace
}  // namespace kiv
