// The live agent id list reader: any document gives a list, each entry with
// a time (a bare id of the older format may be empty: later readers validate).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.hpp"
#include "transport/agent_ids.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(input);
  if (!doc) return 0;
  LiveAgentIds list = agent_ids::from_document(*doc, "1970-01-01T00:00:00Z");
  for (const auto& entry : list.ids) FUZZ_CHECK(!entry.last_active.empty());
  (void)iso_to_epoch(input);
  return 0;
}
