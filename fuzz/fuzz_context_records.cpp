// The readers of an agent's context files and records: the precedence
// marker, the stamp front matter, the pulse log, the death notice, and the
// wrapper-state and psyche status records.

#include <cstdint>
#include <string>

#include "context/precedence.hpp"
#include "context/wrapper_state.hpp"
#include "fuzz_check.hpp"
#include "live/context_payload.hpp"
#include "live/psyche_status.hpp"
#include "live/spine_notice.hpp"
#include "store/context_file.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // A fresh marker is the one read back, and stripping it leaves what
  // stripping the old one left.
  const std::string marked = prepend_precedence_marker_at(input, "direct", "2026-01-01T00:00:00Z");
  auto marker = parse_precedence_marker(marked);
  FUZZ_CHECK(marker.has_value() && marker->source == "direct" && marker->routed_at == "2026-01-01T00:00:00Z");
  FUZZ_CHECK(strip_precedence_marker(marked) == strip_precedence_marker(input));
  (void)parse_precedence_marker(input);
  (void)evaluate_route_guard_at(parse_precedence_marker_line(input), "alpha", "live", 1767225600, 60);

  (void)parse_yaml_frontmatter_text(input);
  (void)unquote_yaml_value(input);
  const std::string cut = strip_pulse_log(input);
  FUZZ_CHECK(strip_pulse_log(cut) == cut);

  if (auto id = extract_psyche_dead_id(input)) FUZZ_CHECK(!id->empty() && input.find(*id) != std::string::npos);

  if (auto state = WrapperHandoffState::parse(input)) {
    auto again = WrapperHandoffState::parse(state->to_json());
    FUZZ_CHECK(again.has_value() && *again == *state);
  }
  if (auto status = PsycheStatus::parse(input)) {
    auto again = PsycheStatus::parse(status->to_json());
    FUZZ_CHECK(again.has_value() && *again == *status);
  }
  return 0;
}
