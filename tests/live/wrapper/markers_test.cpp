/*
 * Checks parse_markers, which scans an answer for paired tags and returns the markers in the order
 * found, with their contents trimmed, plus the types whose contents were blank. The table pins
 * which tag names count: uppercase names such as REPLY and FOLLOW_UP do, while lowercase or mixed
 * case, attributes, a leading underscore or digit, and a space before ">" do not. The second test
 * pins that the scan stays a single pass however many openers are never closed.
 */
#include "live/wrapper/markers.hpp"

#include <gmock/gmock.h>

namespace kiv::wrapper {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseMarkersTest, Cases) {
  struct Case {
    std::string answer;
    // Blank markers are reported only by type in empty and are left out of markers, as the
    // "<REPLY>  </REPLY>" row shows.
    std::vector<Marker> markers;
    std::vector<std::string> empty;
  };
  // Contents run to the first matching closer. An unclosed REPLY yields nothing and the scan goes
  // on, so the NOTIFY after it is still found, and a stray closer is ignored.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"no markers at all", {}, {}},
      {"<REPLY>hi</REPLY>", {{"REPLY", "hi"}}, {}},
      {"Done.\n<REPLY>\n  got it\n</REPLY>\n<NOTIFY>bob said hello</NOTIFY>",
       {{"REPLY", "got it"}, {"NOTIFY", "bob said hello"}}, {}},
      {"<NOTIFY>first</NOTIFY><REPLY>second</REPLY><NOTIFY>third</NOTIFY>",
       {{"NOTIFY", "first"}, {"REPLY", "second"}, {"NOTIFY", "third"}}, {}},
      // Up to the first closer: the inner opener is content, never a marker.
      {"<REPLY>a <NOTIFY>b</NOTIFY> c</REPLY>", {{"REPLY", "a <NOTIFY>b</NOTIFY> c"}}, {}},
      {"<REPLY>one</REPLY> and </REPLY>", {{"REPLY", "one"}}, {}},
      {"<REPLY>unclosed <NOTIFY>closed</NOTIFY>", {{"NOTIFY", "closed"}}, {}},
      {"<REPLY>  </REPLY><NOTIFY>x</NOTIFY>", {{"NOTIFY", "x"}}, {"REPLY"}},
      {"<FOLLOW_UP>later</FOLLOW_UP>", {{"FOLLOW_UP", "later"}}, {}},
      {"<reply>lower</reply><Reply>mixed</Reply>", {}, {}},
      {"<REPLY to=\"bob\">attributes</REPLY>", {}, {}},
      {"<_X>x</_X><1>y</1><REPLY >z</REPLY>", {}, {}},
      {"</REPLY><REPLY>after a stray closer</REPLY>", {{"REPLY", "after a stray closer"}}, {}},
      {"<live-context>kept</live-context><REPLY>ok</REPLY>", {{"REPLY", "ok"}}, {}},
  };
  for (const Case& c : cases) {
    const MarkerScan scan = parse_markers(c.answer);
    EXPECT_EQ(scan.markers, c.markers) << c.answer;
    EXPECT_EQ(scan.empty, c.empty) << c.answer;
  }
}

TEST(ParseMarkersTest, OpenersWithoutClosersCostOnePass) {
  // Many unclosed openers before a long text and one real marker: a search
  // from each opener to the end would take hours here.
  std::string answer;
  // i % 26 gives names from "<A>" up to "<A" plus 25 B's. All are valid names and none is ever
  // closed.
  for (int i = 0; i < 200000; ++i) answer += "<A" + std::string(static_cast<size_t>(i % 26), 'B') + ">";
  // The 1 MiB of text after 200,000 openers makes a forward search from each opener about 200,000
  // × 2^20 steps.
  answer += std::string(1 << 20, 'x') + "<NOTIFY>end</NOTIFY>";
  const MarkerScan scan = parse_markers(answer);
  // None of the openers yields a marker. Only the closed NOTIFY at the end does.
  EXPECT_THAT(scan.markers, ElementsAre(Marker{"NOTIFY", "end"}));
  EXPECT_THAT(scan.empty, IsEmpty());
}

}  // namespace
}  // namespace kiv::wrapper
