// The perch record and the tracked agent record readers: whatever reads,
// written back and read again, is the same record.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "registry/records.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto info = InfoJson::parse(input)) {
    auto again = InfoJson::parse(info->to_json());
    FUZZ_CHECK(again.has_value() && *again == *info);
  }
  if (auto tracked = TrackedAgentInfo::parse(input)) {
    auto again = TrackedAgentInfo::parse(tracked->to_json());
    FUZZ_CHECK(again.has_value() && *again == *tracked);
  }
  return 0;
}
