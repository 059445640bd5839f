/*
 * Tests the text a hook hands back: format_kiv_messages turns messages into a `<kiv_messages>`
 * block, with a priority per message and a closing banner. The block's size is limited by
 * KivMessagesBuilder, and xml_escape and is_informational feed it. Most checks rebuild the
 * expected message lines from xml_escape and the expected priority, then compare them as a prefix,
 * so the banner after them is checked on its own. The later tests cover HookInput, which reads the
 * hook's JSON input, and hook_specific_output_line, which writes the single JSON line a hook
 * prints.
 */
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

// Only the opening of the high banner, matched with StartsWith; the full text is HIGH_BANNER, used
// where the block must end with it followed by a waiting line.
constexpr std::string_view HIGH_BANNER_START = "[KIV SYSTEM - HIGHEST PRIORITY]";
constexpr std::string_view HIGH_BANNER =
    "[KIV SYSTEM - HIGHEST PRIORITY] You have received high-priority kiv messages above. STOP your current task and "
    "acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
constexpr std::string_view INFO_BANNER = "[KIV SYSTEM] Informational kiv messages above \u2014 no acknowledgment "
                                         "needed. Continue your current task.";

// Each case lists the priority each message must get and the banner the block ends with. In these
// cases, ada-psyche's messages are "normal", any body holding the notice marker is "info" whatever
// its sender, and every other sender, the empty one too, is "high". The banner follows the
// strongest class present: a high message beats a notice, and psyche-only blocks get no banner.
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
    // The expected block is the open line, one line per message with escaped sender and body, the
    // close line and a blank line; whatever follows is the banner.
    std::string expected = "<kiv_messages>\n";
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      expected += "<kiv_message from=\"" + xml_escape(c.messages[i].from) + "\" priority=\"" + c.priorities[i] +
                  "\">" + xml_escape(c.messages[i].body) + "</kiv_message>\n";
    expected += "</kiv_messages>\n\n";
    ASSERT_THAT(block, StartsWith(expected)) << c.name;
    // Safe as a substr because the ASSERT above has already proved the block starts with the
    // expected text.
    const std::string banner = block.substr(expected.size());
    if (c.banner == "high") {
      EXPECT_THAT(banner, StartsWith(HIGH_BANNER_START)) << c.name;
      // Only the opening and the byte length are checked here; the full wording is compared at the
      // end of the too-long test.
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
  // With no messages the open line, close line and blank line still come, and no banner follows.
  EXPECT_EQ(format_kiv_messages({}), "<kiv_messages>\n</kiv_messages>\n\n");
  // Only <, > and & become entities; the double quote, the apostrophe and the line feed pass
  // through unchanged.
  EXPECT_EQ(xml_escape("a<b>&c\"d'\n"), "a&lt;b&gt;&amp;c\"d'\n");
  // Escaping is not idempotent: an entity already in the text gets its ampersand escaped again.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  // Every control character but the line feed and the tab is a reference,
  // the C1 ones too; the characters after them stay.
  EXPECT_EQ(xml_escape(std::string("a\x1b]0;T\x07") + '\0' + "\r\n\t\x7f\u009b\u0080\u00a0\u00a9\xC2"),
            "a&#27;]0;T&#7;&#0;&#13;\n\t&#127;&#155;&#128;\u00a0\u00a9\xC2");
  // The sender attribute keeps its raw double quote, since xml_escape leaves quotes alone, and the
  // body's line feed stays inside the element.
  const std::string block = format_kiv_messages({{"a\"<b>", "x & <y>\nz"}});
  EXPECT_THAT(block, HasSubstr("<kiv_message from=\"a\"&lt;b&gt;\" priority=\"high\">x &amp; &lt;y&gt;\nz"
                               "</kiv_message>\n"));
  // Neither an empty body nor a changelog tag counts as informational; only the notice marker
  // does.
  for (std::string_view body : {"", "hello world", "an ordinary message", "<qor-version-changelog>"})
    EXPECT_FALSE(is_informational(body)) << body;
  EXPECT_TRUE(is_informational("[WORKING_PERCH_NOTICE] Your perch is ada-w3"));
}

// The messages the block shows whole, parsed back: sender, priority and
// the escaped body, in order; and the messages it names.
struct BlockLines {
  std::vector<std::string> shown;  // "<from>|<priority>|<escaped body>"
  std::vector<std::string> named;  // the whole line
};
// Skips the first line (the open tag), then reads line by line until neither form matches, which
// is the close line. A named line runs to its line feed. A shown message is cut at the first quote
// after `from="`, so the sender must hold no quote; the senders in the test below have none. The
// body runs to the close tag, so it may span line feeds; escaping turns every < into &lt;, so a
// body cannot contain the close tag.
BlockLines lines_of_block(std::string_view block) {
  BlockLines lines;
  constexpr std::string_view OPEN = "<kiv_message from=\"", CLOSE = "</kiv_message>\n", NAMED = "<kiv_message_long ";
  std::size_t at = block.find('\n') + 1;
  for (;;) {
    if (block.substr(at).starts_with(NAMED)) {
      const std::size_t end = block.find('\n', at);
      lines.named.emplace_back(block.substr(at, end - at));
      at = end + 1;
      continue;
    }
    if (!block.substr(at).starts_with(OPEN)) return lines;
    const std::size_t from_end = block.find('"', at + OPEN.size());
    // 10 is the length of `priority="`.
    const std::size_t priority_at = block.find("priority=\"", from_end) + 10;
    // 2 skips the `">` that ends the open tag.
    const std::size_t body_at = block.find("\">", priority_at) + 2;
    const std::size_t end = block.find(CLOSE, body_at);
    lines.shown.push_back(std::string(block.substr(at + OPEN.size(), from_end - at - OPEN.size())) + "|" +
                          std::string(block.substr(priority_at, body_at - 2 - priority_at)) + "|" +
                          std::string(block.substr(body_at, end - body_at)));
    at = end + CLOSE.size();
  }
}

// However many messages wait, and however long they are, the block holds
// whole lines only and never passes its bound: a message that does not fit
// in what is left waits, and those behind it that fit are shown; one that
// no block can hold is named by one short line, never cut.
TEST(KivMessagesTest, TheBlockHoldsWholeMessagesWithinItsBound) {
  // A 1 MiB body, far over any block's bound, used wherever a pick selects size 0.
  const std::string huge = testing::every_kind_body(1 << 20, 11);
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::vector<KivMessage> messages;
    // Sizes around every bound: short ones, ones that fill most of a block,
    // ones just over, and a huge one; entities and multi-byte characters
    // throughout, so that escaping moves every size.
    for (unsigned i = 0; i < 2 + seed % 9; ++i) {
      const unsigned pick = (seed * 7 + i * 13) % 10;
      // pick 0..4 gives 20, 320, 620, 920 or 1220 bytes; 5..7 give 6500, 7200 or 7900; 8 gives
      // 9300; 9 gives the huge body. For example seed 1, i 0: pick (7+0)%10 = 7, so 3000 + 4900 =
      // 7900.
      const std::size_t size = pick < 5 ? 20 + pick * 300 : pick < 8 ? 3000 + pick * 700 : pick == 8 ? 9300 : 0;
      const std::string body = size == 0 ? huge : testing::every_kind_body(size, seed * 31 + i);
      // Every third message comes from ada-psyche, so priorities mix, and "mira&co" makes escaping
      // lengthen the sender too.
      messages.push_back({i % 3 == 0 ? "ada-psyche" : "mira&co", body});
    }
    KivMessagesBuilder builder;
    std::vector<KivMessagesBuilder::Added> added;
    std::size_t named = 0;
    for (const KivMessage& m : messages) {
      // add answers Shown, Waits or TooLong, and TooLong must agree with fits_kiv_messages_block.
      // name_too_long's result is summed as the count of name lines actually written.
      added.push_back(builder.add(m.from, m.body));
      if (added.back() == KivMessagesBuilder::Added::TooLong) {
        EXPECT_FALSE(fits_kiv_messages_block(m.from, m.body));
        named += builder.name_too_long(m.from, m.body);
      } else {
        EXPECT_TRUE(fits_kiv_messages_block(m.from, m.body));
      }
    }
    // finish takes the builder as an rvalue, so it is moved from here and not used again.
    const std::string block = std::move(builder).finish();
    SCOPED_TRACE(seed);
    EXPECT_LE(block.size(), KIV_MESSAGES_MAX_BYTES);
    // Valid UTF-8 shows no multi-byte character was split at the bound.
    EXPECT_TRUE(is_valid_utf8(block));
    const BlockLines lines = lines_of_block(block);
    std::vector<std::string> expected_shown;
    // A message whose name no longer fits waits to be named.
    std::size_t waiting = std::count(added.begin(), added.end(), KivMessagesBuilder::Added::TooLong) - named;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const KivMessage& m = messages[i];
      if (added[i] == KivMessagesBuilder::Added::Shown)
        expected_shown.push_back(xml_escape(m.from) + "|" + std::string(classify_priority(m.from, m.body)) + "|" +
                                 xml_escape(m.body));
      waiting += added[i] == KivMessagesBuilder::Added::Waits;
      // A message waits only behind others that filled the block.
      if (added[i] == KivMessagesBuilder::Added::Waits) {
        EXPECT_FALSE(expected_shown.empty());
      }
    }
    EXPECT_EQ(lines.shown, expected_shown);
    EXPECT_EQ(lines.named.size(), named);
    // "<kiv_message " with its space matches neither "<kiv_messages>" nor "<kiv_message_long", so
    // equal counts mean every shown message closes.
    EXPECT_EQ(testing::count_of(block, "<kiv_message "), testing::count_of(block, "</kiv_message>"));
    if (waiting > 0) {
      // The wording follows the count: 1 gives "1 more kiv message waits: it comes", 2 gives "2
      // more kiv messages wait: they come".
      const std::string words = std::to_string(waiting) +
                                (waiting == 1 ? " more kiv message waits: it comes" : " more kiv messages wait: they come") +
                                " in a later block or on your kiv listener's stream.";
      EXPECT_TRUE(block.ends_with(words)) << block.substr(block.rfind('\n') + 1) << " for " << words;
    } else {
      EXPECT_EQ(block.find("more kiv message"), std::string::npos);
    }
  }
}

// A message too long for any block is named by its sender, priority and
// size, with how it comes: in parts on the listener's stream, or whole from
// the poll command the hook names. Its text never shows; its class still
// sets the banner.
TEST(KivMessagesTest, AMessageTooLongForAnyBlockIsNamedNeverCut) {
  // 20000 bytes plus the 22-byte marker make the 20022 in bytes=; the marker at the very end still
  // makes the message informational, so the info banner follows.
  const std::string body = std::string(20000, 'z') + "[WORKING_PERCH_NOTICE]";
  const std::string on_stream = format_kiv_messages({{"w<1>", body}});
  EXPECT_EQ(on_stream, "<kiv_messages>\n<kiv_message_long from=\"w&lt;1&gt;\" priority=\"info\" bytes=\"20022\">"
                       "Too long for this block: it comes in parts on your kiv listener's stream."
                       "</kiv_message_long>\n</kiv_messages>\n\n" +
                           std::string(INFO_BANNER));
  // Passing a poll command makes the named line tell how to fetch the long message whole, rather
  // than pointing at the stream. The 8900-byte message fits a block alone, but not after the
  // others.
  const std::string by_poll =
      format_kiv_messages({{"mira", body.substr(0, 20000)}, {"mira", "short"}, {"mira", std::string(8900, 'n')}},
                          {R"("$KIV" poll ada listen --live --session-id "$KIV_SESSION_ID" --once)"});
  EXPECT_THAT(by_poll, HasSubstr("<kiv_message_long from=\"mira\" priority=\"high\" bytes=\"20000\">Too long for "
                                 "this block: run \"$KIV\" poll ada listen --live --session-id "
                                 "\"$KIV_SESSION_ID\" --once to see it whole; each "
                                 "run shows the oldest waiting message.</kiv_message_long>\n"));
  EXPECT_THAT(by_poll, HasSubstr(">short</kiv_message>"));
  // No part of the long body leaks into the block.
  EXPECT_THAT(by_poll, ::testing::Not(HasSubstr("zzz")));
  // The banner comes before the waiting line, and with a poll command the waiting line no longer
  // mentions the listener's stream.
  EXPECT_THAT(by_poll, EndsWith(std::string(HIGH_BANNER) + "\n[KIV SYSTEM] 1 more kiv message waits: it comes in a later block."));
  // The longest message a block holds whole, and one byte more.
  std::string fits = "x";
  while (fits_kiv_messages_block("mira", fits + "x")) fits += "x";
  EXPECT_GT(fits.size(), 8900u);
  EXPECT_THAT(format_kiv_messages({{"mira", fits}}), HasSubstr(fits + "</kiv_message>"));
  EXPECT_THAT(format_kiv_messages({{"mira", fits + "x"}}), HasSubstr("<kiv_message_long "));
}

// `reads` says whether texts() for both keys succeeds; `session` is what session_id() gives. In
// these cases bad JSON, a non-object, trailing text, invalid UTF-8, a repeated session_id or a
// mistyped key fail the whole read. A null, empty or missing id reads fine but yields no session.
// Ids holding quotes, $, a line feed or 129 characters read, but are refused as a session. A
// mistyped `source` fails the read, yet session_id still gives "s".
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
  // An agent_type or an agent_id makes an agent session; a null agent_type does not.
  EXPECT_TRUE(HookInput::from_text(R"({"session_id":"s","agent_type":"psyche"})").is_agent_session());
  EXPECT_TRUE(HookInput::from_text(R"({"session_id":"s","agent_id":"x"})").is_agent_session());
  EXPECT_FALSE(HookInput::from_text(R"({"session_id":"s","agent_type":null})").is_agent_session());
  EXPECT_FALSE(HookInput::from_text(R"({"session_id":"s"})").is_agent_session());
}

TEST(HookOutputTest, OneCompactLineWithKeysInOrder) {
  // Keys come in this fixed order, the line feed and quotes are JSON-escaped, and the line ends
  // with a line feed.
  EXPECT_EQ(hook_specific_output_line("PreToolUse", "a\n\"b\""),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"a\\n\\\"b\\\"\"}}\n");
}

}  // namespace
}  // namespace kiv
