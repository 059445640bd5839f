#pragma once
// The markers of a Dazeza's answer: `<NAME>content</NAME>`, NAME an upper-
// case word ([A-Z][A-Z_]*) without attributes, which the Dazeza's standing
// instructions (psyche.md) tell it to write for a reply to the sender
// (REPLY) and a note to its Self (NOTIFY).

#include <string>
#include <string_view>
#include <vector>

namespace kiv::wrapper {

struct Marker {
  std::string type;
  std::string content;  // trimmed
  bool operator==(const Marker&) const = default;
};

struct MarkerScan {
  std::vector<Marker> markers;      // in the order of the answer
  std::vector<std::string> empty;   // types of markers that held nothing
};

// Each `<NAME>` up to the first `</NAME>` after it, in order; scanning goes
// on after that closer, so markers never nest. An opener without its closer
// is passed over. One pass over the answer, whatever it holds: an answer of
// openers without closers costs no more than any other.
MarkerScan parse_markers(std::string_view answer);

}  // namespace kiv::wrapper
