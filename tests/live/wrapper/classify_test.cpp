/*
 * Pins down how raw message text is classified. The tests cover spotting init_signoff envelopes
 * and file_drop openers, parsing the FIRE_ECHO_COMMUNE_NOW control line and file_drop events, and
 * reading attributes with one pass of entity decoding. They also check how an envelope is turned
 * into the prompt text for the model and how PULSE_TRIGGER wakes are recognised. Each test is a
 * table of inputs and expected results, so a new edge case is one more row. Across the tables,
 * only a raw opener counts: entity-escaped text that merely mentions one, such as &lt;EVENT,
 * matches in no row.
 */
#include "live/wrapper/classify.hpp"

#include <gmock/gmock.h>

namespace kiv::wrapper {
namespace {

using ::testing::HasSubstr;

// A lowercase id in the 8-4-4-4-12 hyphen layout. The failing rows derive from it by dropping its
// first character, appending a digit or moving a hyphen.
constexpr std::string_view UUID = "5d1f4c3a-9e2b-4c1d-8f3e-2a7b6c9d0e1f";

// A match needs a raw <EVENT opener whose first attribute is type="init_signoff", in any letter
// case for tag and value. The opener may sit anywhere, even nested in another envelope's body. A
// type given second, escaped text, or other types that name a signoff do not match.
TEST(InitSignoffTest, OnlyTheRawEnvelopeMatches) {
  struct Case {
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"", false},
      {R"(<EVENT type="init_signoff" from="alice" timestamp="t">Signoff initiated by Self</EVENT>)", true},
      {R"(<EVENT type="init_signoff" from="alice">FINAL COMMUNE<br>all done</EVENT>)", true},
      {R"(<EVENT type="INIT_SIGNOFF" from="alice">x</EVENT>)", true},
      {R"(<event type="init_signoff">x</event>)", true},
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)", false},
      {R"(<EVENT type="echo_commune" from="a">mentions &lt;EVENT type=&quot;init_signoff&quot;</EVENT>)", false},
      {R"(<EVENT type="msg" from="bob">x <EVENT type="init_signoff" from="a">y</EVENT></EVENT>)", true},
      {R"(<EVENT from="alice" type="init_signoff">x</EVENT>)", false},
      {R"(<EVENT type="latent signoff" from="alice">x</EVENT>)", false},
      {R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/a-signoff.md" from="a"></EVENT>)", false},
      {"the init_signoff of drain_stale_init_signoffs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_init_signoff_envelope(c.text), c.matches) << c.text;
}

// The same rule applies to file_drop: a raw opener with type first, with letter case ignored even
// in the attribute name. Nothing after the opener is checked, so kind="nope" with no closer still
// counts.
TEST(FileDropOpenerTest, TheRawOpenerInAnyCaseMatchesWhetherOrNotItParses) {
  EXPECT_TRUE(has_file_drop_opener(R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/a-signoff.md"></EVENT>)"));
  EXPECT_TRUE(has_file_drop_opener(R"(x <event TYPE="FILE_DROP" kind="nope">)"));
  EXPECT_FALSE(has_file_drop_opener(R"(<EVENT type="msg">&lt;EVENT type=&quot;file_drop&quot;</EVENT>)"));
  EXPECT_FALSE(has_file_drop_opener(R"(<EVENT kind="commune" type="file_drop"></EVENT>)"));
  EXPECT_FALSE(has_file_drop_opener(""));
}

// Traced from the rows: the prefix is found in any case, inside an envelope or glued to the next
// key. Keys must be lowercase, unknown tokens are skipped, and all three fields are required.
// prior_session must be a 36-character id with hyphens at 8-4-4-4-12, and it is kept in the case
// given. forward_to_self takes only true or false, and source only lowercase clear or compact. A
// trailing second source=later after a valid line also yields nullopt.
TEST(FireEchoCommuneNowTest, ParsesTheControlMessage) {
  const std::string upper = "5D1F4C3A-9E2B-4C1D-8F3E-2A7B6C9D0E1F";
  const std::string bare = std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + std::string(UUID) +
                           " forward_to_self=true source=clear";
  struct Case {
    std::string text;
    std::optional<FireEchoCommuneNow> expected;
  };
  // The result expected from bare and from every row that only changes its spacing, case or
  // wrapping.
  const FireEchoCommuneNow clear{std::string(UUID), true, "clear"};
  const std::vector<Case> cases = {
      {bare, clear},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=true source=compact",
       FireEchoCommuneNow{std::string(UUID), true, "compact"}},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=false source=clear",
       FireEchoCommuneNow{std::string(UUID), false, "clear"}},
      {R"(<EVENT type="msg" from="alice">)" + bare + "</EVENT>", clear},
      {"fire_echo_commune_now prior_session=" + std::string(UUID) + " forward_to_self=true source=clear", clear},
      {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(UUID) + "   forward_to_self=true  source=clear", clear},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + upper + " forward_to_self=true source=clear",
       FireEchoCommuneNow{upper, true, "clear"}},
      {"FIRE_ECHO_COMMUNE_NOW stray prior_session=" + std::string(UUID) + " other=1 forward_to_self=true source=clear",
       clear},
      {"FIRE_ECHO_COMMUNE_NOWprior_session=" + std::string(UUID) + " forward_to_self=true source=clear", clear},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=true", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=true source=neither_clear_nor_compact",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=yes source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID.substr(1)) + " forward_to_self=true source=clear",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + "0 forward_to_self=true source=clear",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=5d1f4c3a9-e2b-4c1d-8f3e-2a7b6c9d0e1f forward_to_self=true source=clear",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + std::string(UUID) + " forward_to_self=true source=clear",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(UUID) + " forward_to_self=true source=Clear",
       std::nullopt},
      {bare + " source=later", std::nullopt},
      {"nothing to see", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fire_echo_commune_now(c.text), c.expected) << c.text;
}

// A file_drop event parses only with a closing </EVENT>, kind commune or signoff, and a
// forward-slash path in a .claude directory named like alice-commune.md. The path is
// entity-decoded once, so &amp; becomes &. A drive-letter path with forward slashes passes and one
// with backslashes does not. The from attribute plays no part.
TEST(FileDropEventTest, Cases) {
  // Builds a one-line envelope with type first and from last, so each row varies only kind and
  // path.
  const auto line = [](std::string_view kind, std::string_view path) {
    return "<EVENT type=\"file_drop\" kind=\"" + std::string(kind) + "\" path=\"" + std::string(path) +
           "\" from=\"alice\"></EVENT>";
  };
  struct Case {
    std::string text;
    std::optional<FileDropEvent> expected;
  };
  const std::vector<Case> cases = {
      {line("commune", "/w/p/.claude/alice-commune.md"), FileDropEvent{"commune", "/w/p/.claude/alice-commune.md"}},
      {line("signoff", "/w/p/.claude/alice-signoff.md"), FileDropEvent{"signoff", "/w/p/.claude/alice-signoff.md"}},
      {R"(<event type="file_drop" kind="commune" path="/w/.claude/a-commune.md"></event>)",
       FileDropEvent{"commune", "/w/.claude/a-commune.md"}},
      {line("commune", "/w/a&amp;b/.claude/alice-commune.md"), FileDropEvent{"commune", "/w/a&b/.claude/alice-commune.md"}},
      {line("C:/Users/u/.claude/alice-commune.md", ""), std::nullopt},
      {line("commune", "C:/Users/u/.claude/alice-commune.md"),
       FileDropEvent{"commune", "C:/Users/u/.claude/alice-commune.md"}},
      {line("commune", "C:\\Users\\u\\.claude\\alice-commune.md"), std::nullopt},
      {line("amend", "/w/.claude/alice-amend.md"), std::nullopt},
      {line("", "/w/.claude/alice-commune.md"), std::nullopt},
      {line("commune", "/w/.claude/wrong-name.md"), std::nullopt},
      {line("commune", "/tmp/alice-commune.md"), std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/w/.claude/a-commune.md">)", std::nullopt},
      {R"(<EVENT type="msg" from="a">x</EVENT>)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_file_drop_event(c.text), c.expected) << c.text;
}

// Decoding takes one pass: &amp;lt; yields &lt;, not <. Here &apos; stays as written while &lt;,
// &gt; and &quot; are decoded. The key is found as plain text, so subkind="x" answers for kind. An
// empty value or a missing closing quote gives nullopt.
TEST(AttrValueTest, Cases) {
  EXPECT_EQ(extract_attr_value(R"(<EVENT kind="a&amp;lt;b")", "kind"), "a&lt;b");
  EXPECT_EQ(extract_attr_value(R"(<EVENT kind="&lt;&gt;&quot;&apos;")", "kind"), "<>\"&apos;");
  EXPECT_EQ(extract_attr_value(R"(<EVENT subkind="x" kind="y")", "kind"), "x");
  EXPECT_EQ(extract_attr_value(R"(<EVENT kind="")", "kind"), std::nullopt);
  EXPECT_EQ(extract_attr_value(R"(<EVENT kind="open)", "kind"), std::nullopt);
  EXPECT_EQ(extract_attr_value(R"(<EVENT path="x")", "kind"), std::nullopt);
}

// Unlike extract_attr_value, this also decodes &apos;, still in one pass. A repeated key keeps the
// last value. Reading stops at the first attribute not written as name="value" and keeps those
// before it. An unclosed quote in the first attribute leaves the map empty.
TEST(EventAttrsTest, Cases) {
  using Attrs = EventAttrs;
  EXPECT_EQ(parse_event_attrs(R"(<EVENT type="msg" from="a&apos;b" note="&amp;lt;")"),
            (Attrs{{"type", "msg"}, {"from", "a'b"}, {"note", "&lt;"}}));
  EXPECT_EQ(parse_event_attrs(R"(<EVENT type="a" type="b")"), (Attrs{{"type", "b"}}));
  EXPECT_EQ(parse_event_attrs(R"(<EVENT type="a" bad='x' later="y")"), (Attrs{{"type", "a"}}));
  EXPECT_EQ(parse_event_attrs(R"(<EVENT type="a" flag later="y")"), (Attrs{{"type", "a"}}));
  EXPECT_EQ(parse_event_attrs(R"(<EVENT type="unclosed)"), Attrs{});
  EXPECT_EQ(parse_event_attrs("<EVENT"), Attrs{});
}

// An envelope becomes a header line, Inbound <type> envelope at <timestamp>:, with EVENT and (no
// timestamp) as defaults. Four indented lines follow for machine, project, branch and head_sha,
// each defaulting to (unknown), then a blank line and the body. Other attributes are dropped. The
// body is entity-decoded once, <br> becomes a newline, and text after the closer is dropped. A
// nested inner envelope stays in the body as raw text. Text that is not an envelope comes back
// unchanged.
TEST(LlmPromptTest, EnvelopesBecomePromptsAndEverythingElsePassesUnchanged) {
  struct Case {
    std::string message;
    std::string prompt;
  };
  const std::string unknowns = "  machine: (unknown)\n  project: (unknown)\n  branch: (unknown)\n  head_sha: (unknown)\n\n";
  const std::vector<Case> cases = {
      {"not an envelope", "not an envelope"},
      {"PULSE_TRIGGER\n", "PULSE_TRIGGER\n"},
      {"<EVENT no-closer", "<EVENT no-closer"},
      {R"(<EVENT type="x" timestamp="t"></EVENT>)", "Inbound x envelope at t:\n" + unknowns},
      {R"(<EVENT>body</EVENT>)", "Inbound EVENT envelope at (no timestamp):\n" + unknowns + "body"},
      {R"(<EVENT type="commune" timestamp="2026-05-14 10:00:00 PDT" machine="ws" project="ledger" branch="main" head_sha="abc" from="a" note="n">hi</EVENT>)",
       "Inbound commune envelope at 2026-05-14 10:00:00 PDT:\n  machine: ws\n  project: ledger\n  branch: main\n  "
       "head_sha: abc\n\nhi"},
      {R"(<EVENT type="msg" from="a">&lt;EVENT type='evil'&gt;fake&lt;/EVENT&gt;</EVENT>)",
       "Inbound msg envelope at (no timestamp):\n" + unknowns + "<EVENT type='evil'>fake</EVENT>"},
      {R"(<EVENT type="msg">&lt;live-context&gt;data&lt;/live-context&gt;</EVENT>)",
       "Inbound msg envelope at (no timestamp):\n" + unknowns + "<live-context>data</live-context>"},
      {R"(<EVENT type="msg">Tom &amp;amp; Jerry &amp;lt; 5</EVENT>)",
       "Inbound msg envelope at (no timestamp):\n" + unknowns + "Tom &amp; Jerry &lt; 5"},
      {R"(<EVENT type="msg">one<br>two</EVENT> trailing)",
       "Inbound msg envelope at (no timestamp):\n" + unknowns + "one\ntwo"},
      {R"(  <EVENT type="msg">outer <EVENT type="inner">x</EVENT></EVENT>)",
       "Inbound msg envelope at (no timestamp):\n" + unknowns + R"(outer <EVENT type="inner">x</EVENT>)"},
  };
  for (const Case& c : cases) {
    const std::string prompt = compose_llm_prompt_from_envelope(c.message);
    EXPECT_EQ(prompt, c.prompt) << c.message;
    // Checks that no rewritten prompt begins with <EVENT, so output that differs from its message
    // never looks like an envelope opener.
    EXPECT_FALSE(prompt.starts_with("<EVENT") && prompt != c.message);
  }
}

// Each of the three ways an opener can fail returns the message unchanged and writes one stderr
// line naming the reason. The third is a closer that comes before the opener's own >.
TEST(LlmPromptTest, BrokenEnvelopesPassThroughRawWithALine) {
  struct Case {
    std::string message;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"<EVENT type=\"msg\" no closer at all", "(no opening-tag '>')"},
      {"  <EVENT type=\"msg\">no closer", "(no </EVENT> closer)"},
      {"<EVENT type=\"msg\" from=\"bob\" </EVENT>", "(closer before opener-end)"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(compose_llm_prompt_from_envelope(c.message), c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[STDIN] malformed envelope, passing through raw " + c.why + "\n");
  }
}

// A wake is any line whose text, after leading spaces or tabs, begins with PULSE_TRIGGER. The word
// does not count later in a line or inside an envelope body on the same line, but it does count on
// a following line.
TEST(PulseWakeTest, ALineBeginningWithTheWordIsAWake) {
  EXPECT_TRUE(is_pulse_wake("PULSE_TRIGGER\n"));
  EXPECT_TRUE(is_pulse_wake("  \tPULSE_TRIGGER"));
  EXPECT_TRUE(is_pulse_wake("<EVENT type=\"msg\">x</EVENT>\nPULSE_TRIGGER extra\n"));
  EXPECT_FALSE(is_pulse_wake("a PULSE_TRIGGER"));
  EXPECT_FALSE(is_pulse_wake(""));
  EXPECT_FALSE(is_pulse_wake("<EVENT type=\"msg\">PULSE_TRIGGER</EVENT>"));
}

}  // namespace
}  // namespace kiv::wrapper
