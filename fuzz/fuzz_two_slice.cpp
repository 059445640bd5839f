// The two-slice context parser.

#include <cstdint>
#include <string>

#include "base/two_slice.hpp"
#include "fuzz_check.hpp"
#include "transport/event_line.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TwoSlice slices = parse_two_slice(input);
  // A slice is text of the input, so it is never longer than it.
  if (slices.live) FUZZ_CHECK(slices.live->size() <= input.size());
  if (slices.project) FUZZ_CHECK(slices.project->size() <= input.size());
  (void)extract_tag(input, "live-context");
  return 0;
}
