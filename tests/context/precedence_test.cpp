/*
 * Checks the precedence marker, an HTML comment line that records a slice's source and routed_at
 * time. The tests cover inserting it and parsing it around YAML-style front matter. They also
 * cover the route guard, which decides whether an "llm" write may replace a slice last written by
 * a "direct" one. AT and MARKER are the time and the line that the insertion tests expect.
 */
#include "context/precedence.hpp"

#include <gmock/gmock.h>

#include "base/time.hpp"

namespace kiv {
namespace {

const std::string AT = "2026-05-22T18:30:00Z";
const std::string MARKER = "<!-- qor:source=direct qor:routed_at=" + AT + " -->\n";

// Builds n front-matter lines, used to test where the ten-line limit falls.
std::string lines_kv(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "k: v\n";
  return out;
}

TEST(PrecedenceMarkerTest, GoesAfterAShortClosedFrontMatterElseAtLineOne) {
  const std::string llm = "<!-- qor:source=llm qor:routed_at=2026-01-01T00:00:00Z -->\n";
  struct Row {
    const char* name;
    std::string body, out;
  };
  // A closed front matter of up to ten inner lines, whose closing fence ends in a newline, keeps
  // the marker after it. Eleven lines, no closing fence, a final fence without a newline, or an
  // empty front matter all put the marker at line one. A marker already in that slot is replaced;
  // one elsewhere in the body is left alone.
  const Row rows[] = {
      {"plain", "body text", MARKER + "body text"},
      {"empty", "", MARKER},
      {"two_line_front_matter", "---\na: 1\nb: 2\n---\nbody", "---\na: 1\nb: 2\n---\n" + MARKER + "body"},
      {"ten_lines", "---\n" + lines_kv(10) + "---\nbody\n", "---\n" + lines_kv(10) + "---\n" + MARKER + "body\n"},
      {"eleven_lines", "---\n" + lines_kv(11) + "---\nbody\n", MARKER + "---\n" + lines_kv(11) + "---\nbody\n"},
      {"unclosed", "---\nincomplete yaml\nmore body\n", MARKER + "---\nincomplete yaml\nmore body\n"},
      {"closing_fence_last_without_lf", "---\na: 1\n---", MARKER + "---\na: 1\n---"},
      {"empty_front_matter", "---\n---\n", MARKER + "---\n---\n"},
      {"llm_marker_at_line_one", llm + "rest\nof body\n", MARKER + "rest\nof body\n"},
      {"lone_marker_without_lf", "<!-- qor:source=llm qor:routed_at=x -->", MARKER},
      {"llm_marker_after_front_matter", "---\na: 1\n---\n" + llm + "body", "---\na: 1\n---\n" + MARKER + "body"},
      {"marker_elsewhere_stays", "body\n" + llm, MARKER + "body\n" + llm},
  };
  for (const Row& row : rows) EXPECT_EQ(prepend_precedence_marker_at(row.body, "direct", AT), row.out) << row.name;
}

TEST(PrecedenceMarkerTest, IsReadOnlyAtItsPosition) {
  const PrecedenceMarker direct{"direct", AT};
  struct Row {
    const char* name;
    std::string text;
    std::optional<PrecedenceMarker> marker;
  };
  // Parsing looks only where insertion would have put the marker. A marker after body text or
  // after an over-long front matter is not found, and a carriage return before the newline spoils
  // the line.
  const Row rows[] = {
      {"line_one", MARKER + "body", direct},
      {"line_one_no_lf", MARKER.substr(0, MARKER.size() - 1), direct},
      {"after_front_matter", "---\na: 1\n---\n<!-- qor:source=llm qor:routed_at=T -->\nbody",
       PrecedenceMarker{"llm", "T"}},
      {"front_matter_then_no_marker", "---\na: 1\n---\nbody\n" + MARKER, std::nullopt},
      {"none", "just text\n", std::nullopt},
      {"no_routed_at", "<!-- qor:source=direct -->\nbody", std::nullopt},
      {"carriage_return", "<!-- qor:source=direct qor:routed_at=T -->\r\nbody", std::nullopt},
      {"eleven_line_front_matter", "---\n" + lines_kv(11) + "---\n" + MARKER, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_precedence_marker(row.text), row.marker) << row.name;
}

TEST(PrecedenceMarkerTest, LineReadsBothValuesLaterPiecesWinning) {
  struct Row {
    const char* line;
    std::optional<PrecedenceMarker> marker;
  };
  // Pieces may be split by runs of spaces or tabs, come in either order, and sit among unknown
  // words. A repeated key keeps its last value, and empty values are accepted. Both keys are
  // required, and the line must end exactly with "-->".
  const Row rows[] = {
      {"<!-- qor:source=direct qor:routed_at=T -->", PrecedenceMarker{"direct", "T"}},
      {"<!--   qor:routed_at=T\tqor:source=llm  other -->", PrecedenceMarker{"llm", "T"}},
      {"<!-- qor:source=a qor:source=b qor:routed_at=T -->", PrecedenceMarker{"b", "T"}},
      {"<!-- qor:source= qor:routed_at= -->", PrecedenceMarker{"", ""}},
      {"<!-- qor:source=direct -->", std::nullopt},
      {"<!-- qor:source=direct qor:routed_at=T -->\r", std::nullopt},
      {"<!-- qor:source=direct qor:routed_at=T", std::nullopt},
      {"<!-- -->", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_precedence_marker_line(row.line), row.marker) << row.line;
}

TEST(RouteGuardTest, JudgesAnLlmWriteByTheDirectMarkersAge) {
  // Each row's delta is this time minus the marker's routed_at, in whole seconds.
  const std::int64_t now = *parse_rfc3339("2026-05-22T18:31:00Z");
  const std::string at = "2026-05-22T18:31:00Z";
  auto direct_at = [](const char* when) { return PrecedenceMarker{"direct", when}; };
  const std::string head = "[ROUTE-GUARD] decision=";
  // The line of a decision against a direct marker: its time, the window and
  // how long before now it was written.
  auto against_direct = [&](const char* decision, const char* routed_at, const char* window, const char* delta) {
    return head + decision + " for alpha slice=live (existing source=direct routed_at=" + routed_at +
           "; attempt source=llm at=" + at + "; window=" + window + "; delta=" + delta + ")";
  };
  struct Row {
    const char* name;
    std::optional<PrecedenceMarker> existing;
    std::int64_t window;
    bool suppress;
    std::string line;
  };
  // A direct marker suppresses the llm write while the delta is below the window: 59s suppresses,
  // 60s proceeds, and a window of 0 lets the same second through. A marker 10 to 300 seconds ahead
  // also suppresses, with a negative delta, while one an hour ahead is logged as malformed and
  // proceeds. Offsets and fractions are honoured: 11:30:00.5-07:00 is 18:30:00.5Z, 59.5s before
  // now, shown as 59s.
  const Row rows[] = {
      {"no_marker", std::nullopt, 60, false,
       head + "PROCEED for alpha slice=live (no existing marker; attempt source=llm at=" + at + ")"},
      {"llm_marker", PrecedenceMarker{"llm", "2026-05-22T18:30:59Z"}, 60, false,
       head + "PROCEED for alpha slice=live (existing source=llm routed_at=2026-05-22T18:30:59Z; attempt "
              "source=llm at=" + at + ")"},
      {"malformed", direct_at("yesterday"), 60, false,
       head + "PROCEED for alpha slice=live (malformed routed_at=yesterday; attempt source=llm at=" + at + ")"},
      {"59s", direct_at("2026-05-22T18:30:01Z"), 60, true,
       against_direct("SUPPRESS", "2026-05-22T18:30:01Z", "60s", "59s")},
      {"60s", direct_at("2026-05-22T18:30:00Z"), 60, false,
       against_direct("PROCEED", "2026-05-22T18:30:00Z", "60s", "60s \u2014 outside window")},
      {"10s_ahead", direct_at("2026-05-22T18:31:10Z"), 60, true,
       against_direct("SUPPRESS", "2026-05-22T18:31:10Z", "60s", "-10s")},
      {"300s_ahead", direct_at("2026-05-22T18:36:00Z"), 60, true,
       against_direct("SUPPRESS", "2026-05-22T18:36:00Z", "60s", "-300s")},
      {"1h_ahead", direct_at("2026-05-22T19:31:00Z"), 60, false,
       head + "PROCEED for alpha slice=live (malformed routed_at=2026-05-22T19:31:00Z; attempt source=llm at=" + at +
           ")"},
      {"window_0_same_second", direct_at("2026-05-22T18:31:00Z"), 0, false,
       against_direct("PROCEED", "2026-05-22T18:31:00Z", "0s", "0s \u2014 outside window")},
      {"window_0_ahead", direct_at("2026-05-22T18:31:01Z"), 0, true,
       against_direct("SUPPRESS", "2026-05-22T18:31:01Z", "0s", "-1s")},
      {"offset_and_fraction", direct_at("2026-05-22T11:30:00.5-07:00"), 60, true,
       against_direct("SUPPRESS", "2026-05-22T11:30:00.5-07:00", "60s", "59s")},
  };
  for (const Row& row : rows) {
    // The log line names the case taken, so comparing it whole checks the branch as well as the
    // result.
    RouteGuardDecision d = evaluate_route_guard_at(row.existing, "alpha", "live", now, row.window);
    EXPECT_EQ(d.suppress, row.suppress) << row.name;
    EXPECT_EQ(d.log_line, row.line) << row.name;
  }
}

}  // namespace
}  // namespace kiv
