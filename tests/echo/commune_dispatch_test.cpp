/*
 * Pins down how echo-commune envelopes are built and how the summarizer's markers are handed out,
 * calling the functions directly with no process or files. compose_echo_commune builds one EVENT
 * element with its attributes in a fixed order and its text escaped. dispatch_commune_markers
 * walks the markers in order and passes each envelope to a psyche callback and, when forwarding,
 * to a Self callback. The Self's callback can swap an effectively empty two-slice marker for a
 * snapshot built by snapshot_two_slice_body, and the last two tests fix those two helpers' parsing
 * rules case by case.
 */
#include "echo/commune_dispatch.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace kiv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The stamp's fields fill machine, project, branch, head_sha and head_subject, in that order.
const Stamp FULL{"m", "p", "main", "abc", "s"};
// With the last three unset, the envelope leaves out the branch, head_sha and head_subject
// attributes entirely, as the BARE expectation shows.
const Stamp BARE{"m", "p", std::nullopt, std::nullopt, std::nullopt};
// Counted in bytes: the em dash is three UTF-8 bytes, so 19 + 3 + 11 gives the 33 checked below.
const std::string NOTE = "Echo commune brief \u2014 auto-fired";

TEST(ComposeEchoCommuneTest, FixedAttributeOrderAndEscaping) {
  const std::string full = compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", FULL, "Brief", "hello");
  EXPECT_EQ(full,
            "<EVENT type=\"echo_commune\" from=\"foo-psyche\" timestamp=\"2026-05-14T12:00:00+00:00\" machine=\"m\" "
            "project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\" note=\"Brief\">hello</EVENT>");
  // The exact length catches any extra whitespace or stray attribute that the string comparison's
  // diff could hide.
  EXPECT_EQ(full.size(), 179u);
  EXPECT_EQ(compose_echo_commune("f", "t", BARE, "n", "b"),
            "<EVENT type=\"echo_commune\" from=\"f\" timestamp=\"t\" machine=\"m\" project=\"p\" note=\"n\">b</EVENT>");
  // A quote in the note and markup plus a newline in the body must not let either one break out of
  // its attribute or element.
  const std::string hostile = compose_echo_commune("f", "t", BARE, "a\"b", "a&b<c>d\"e\nf</EVENT>");
  EXPECT_THAT(hostile, HasSubstr("note=\"a&quot;b\""));
  EXPECT_THAT(hostile, ::testing::EndsWith(">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>"));
  // Escaping leaves the real closing tag as the only one, so the first match sits exactly at the
  // last 8 bytes.
  EXPECT_EQ(hostile.find("</EVENT>"), hostile.size() - 8);
  EXPECT_EQ(NOTE.size(), 33u);
  EXPECT_EQ(ECHO_COMMUNE_NOTE, NOTE);
}

// The deliveries of one dispatch, in order: "psyche <target> <body>" or
// "self <target> <from> <body>".
struct Recorder {
  std::vector<std::string> log;
  std::optional<std::string> snapshot;
  // Each callback appends one line to log, so a row can compare the exact sequence and kind of
  // deliveries.
  CommuneDeliveries deliveries() {
    return {
        .to_psyche = [this](std::string_view t, std::string_view b) { log.push_back(fmt::format("psyche {} {}", t, b)); },
        .to_self = [this](std::string_view t, std::string_view f,
                          std::string_view b) { log.push_back(fmt::format("self {} {} {}", t, f, b)); },
        .self_body_override = [this](std::string_view marker) -> std::optional<std::string> {
          // A replacement body is given only when a snapshot is on hand and the marker is
          // effectively empty; nullopt keeps the marker itself as the Self's body.
          if (snapshot && two_slice_effectively_empty(std::string(marker))) return snapshot;
          return std::nullopt;
        },
    };
  }
};

// Every expected delivery shares the sender, the timestamp T, the FULL stamp and the note, so the
// rows differ only in body.
std::string envelope(std::string_view body) {
  return compose_echo_commune("alice-psyche", "T", FULL, NOTE, body);
}

TEST(DispatchCommuneMarkersTest, OrderTargetsAndTheSelfsSnapshot) {
  const std::string empty_slices = "<live-context></live-context><project-context></project-context>";
  const std::string snapshot = "[COMMUNE]\n<live-context>\nlive snapshot body\n</live-context>\n[/COMMUNE]";
  struct Row {
    const char* name;
    std::vector<std::string> markers;
    bool forward;
    std::vector<std::string> log;
  };
  // The rows trace the rules: markers go in order, psyche then Self; forward false drops the Self;
  // an empty marker sends nothing, yet a blank one is sent, with the Self's copy replaced by the
  // snapshot because blank text counts as effectively empty.
  const Row rows[] = {
      {"dazeza only", {"hello"}, false, {"psyche alice-psyche " + envelope("hello")}},
      {"both, same envelope",
       {"hello"},
       true,
       {"psyche alice-psyche " + envelope("hello"), "self alice alice-psyche " + envelope("hello")}},
      {"none", {}, true, {}},
      {"only an empty marker", {""}, true, {}},
      {"blanks are delivered",
       {"  "},
       true,
       {"psyche alice-psyche " + envelope("  "), "self alice alice-psyche " + envelope(snapshot)}},
      {"two markers alternate",
       {"one", "", "two"},
       true,
       {"psyche alice-psyche " + envelope("one"), "self alice alice-psyche " + envelope("one"),
        "psyche alice-psyche " + envelope("two"), "self alice alice-psyche " + envelope("two")}},
      {"empty slices: the Self gets the snapshot",
       {empty_slices},
       true,
       {"psyche alice-psyche " + envelope(empty_slices), "self alice alice-psyche " + envelope(snapshot)}},
      {"real content is never replaced",
       {"<live-context>real content</live-context>"},
       true,
       {"psyche alice-psyche " + envelope("<live-context>real content</live-context>"),
        "self alice alice-psyche " + envelope("<live-context>real content</live-context>")}},
  };
  for (const Row& row : rows) {
    // Every row has a snapshot available, so only the marker decides whether the override fires.
    Recorder recorder{{}, snapshot};
    dispatch_commune_markers("alice", "alice-psyche", row.markers, "T", FULL, row.forward, recorder.deliveries());
    EXPECT_EQ(recorder.log, row.log) << row.name;
  }
  // The Dazeza's copy of empty slices carries them as they came.
  EXPECT_THAT(envelope(empty_slices), Not(HasSubstr("live snapshot body")));
  EXPECT_THAT(envelope("hello"), ::testing::StartsWith("<EVENT type=\"echo_commune\" from=\"alice-psyche\""));
}

TEST(TwoSliceEmptyTest, BothSlicesBlankOrAbsent) {
  // Empty means both slices are blank or absent: empty and whitespace-only text qualify, as does a
  // lone empty live slice, but plain non-blank text outside any element does not.
  const std::pair<std::string, bool> rows[] = {
      {"<live-context></live-context><project-context></project-context>", true},
      {"<live-context>   \n  </live-context><project-context>\n</project-context>", true},
      {"<live-context>something</live-context><project-context></project-context>", false},
      {"<live-context></live-context><project-context>proj</project-context>", false},
      {"plain text without elements", false},
      {"", true},
      {" \n\t", true},
      {"<live-context></live-context>", true},
  };
  for (const auto& [text, empty] : rows) EXPECT_EQ(two_slice_effectively_empty(text), empty) << text;
}

TEST(SnapshotTwoSliceBodyTest, TheStoredBlocksAsACommuneBody) {
  const std::string project_header = "\n\nCURRENT_PROJECT_CONTEXT (name=ledger):\n";
  // A blank live part yields nullopt even when the project part has text. Parts are trimmed of
  // surrounding blank lines, and a project header, even one cut off, adds a project-context slice.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"CURRENT_LIVE_CONTEXT:\n", std::nullopt},
      {"CURRENT_LIVE_CONTEXT:\n   \n", std::nullopt},
      {"CURRENT_LIVE_CONTEXT:\n \n" + project_header + "project only", std::nullopt},
      {"CURRENT_LIVE_CONTEXT:\nlive snapshot body",
       "[COMMUNE]\n<live-context>\nlive snapshot body\n</live-context>\n[/COMMUNE]"},
      {"CURRENT_LIVE_CONTEXT:\n\nlive snapshot body\n\n" + project_header + "\nproject snapshot body\n",
       "[COMMUNE]\n<live-context>\nlive snapshot body\n</live-context>\n<project-context>\nproject snapshot "
       "body\n</project-context>\n[/COMMUNE]"},
      {"CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)" + project_header + "(none \u2014 first commune in project)",
       "[COMMUNE]\n<live-context>\n(none \u2014 first commune)\n</live-context>\n<project-context>\n(none \u2014 "
       "first commune in project)\n</project-context>\n[/COMMUNE]"},
      // A header line cut off: the project part is present and empty.
      {"CURRENT_LIVE_CONTEXT:\nlive\n\nCURRENT_PROJECT_CONTEXT (name=x",
       "[COMMUNE]\n<live-context>\nlive\n</live-context>\n<project-context>\n\n</project-context>\n[/COMMUNE]"},
      // Without the live header the whole text is the live part.
      {"just text", "[COMMUNE]\n<live-context>\njust text\n</live-context>\n[/COMMUNE]"},
  };
  for (const auto& [blocks, body] : rows) EXPECT_EQ(snapshot_two_slice_body(blocks), body) << blocks;
}

}  // namespace
}  // namespace kiv
