// The event line parsers and builders: escaping round trips, the sender and
// pulse parsers, the line split, and chunking joined back by the reader's rule.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/event_escape.hpp"
#include "fuzz_check.hpp"
#include "transport/event_line.hpp"

using namespace kiv;

namespace {

// Joins the parts of one chunked line as a stream reader does.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& p : parts) {
    FUZZ_CHECK(p.rfind("<EVENT-PART ", 0) == 0);
    auto open_end = p.find('>');
    auto close = p.rfind("</EVENT-PART>");
    FUZZ_CHECK(open_end != std::string::npos && close != std::string::npos && close > open_end);
    body += p.substr(open_end + 1, close - open_end - 1);
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Every line break comes back as a line feed; everything else as it was.
  std::string with_line_feeds;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    with_line_feeds.push_back(input[i] == '\r' ? '\n' : input[i]);
  }
  FUZZ_CHECK(event_body_unescape(event_body_escape(input)) == with_line_feeds);
  FUZZ_CHECK(!holds_control_characters(event_body_escape(input)));
  FUZZ_CHECK(event_attr_escape(input).find_first_of("<>\"") == std::string::npos);

  (void)parse_event_from_attr(input);
  if (auto pulse = parse_timed_pulse(input)) {
    FUZZ_CHECK(pulse->target.data() >= input.data() &&
               pulse->message.data() + pulse->message.size() <= input.data() + input.size());
  }
  if (auto parts = split_event_line(input)) FUZZ_CHECK(parts->name == "EVENT");
  if (body_is_typed_event_envelope(input)) FUZZ_CHECK(input.rfind("<EVENT ", 0) == 0);

  // Whatever the body and sender, the printed line is one line of text, and
  // a long one cut into parts joins back to the whole line's body.
  const std::string from = input.substr(0, input.size() % 13);
  if (auto line = assemble_event_line("self", from, input)) {
    FUZZ_CHECK(!holds_control_characters(*line));
    auto chunks = chunk_if_oversized(*line, EVENT_LINE_THRESHOLD);
    FUZZ_CHECK(!chunks.empty());
    if (chunks.size() > 1 || chunks[0] != *line) {
      // Cut into parts (one part when the body fits the first part's budget).
      auto whole = split_event_line(*line);
      FUZZ_CHECK(whole.has_value());
      FUZZ_CHECK(join_parts(chunks) == whole->body);
      for (const auto& c : chunks) FUZZ_CHECK(c.size() <= EVENT_LINE_THRESHOLD);
    }
  }
  const auto drop = compose_file_drop_event("commune", input, "self");
  FUZZ_CHECK(body_is_typed_event_envelope(drop));
  return 0;
}
