// The perch record and the tracked agent record readers: whatever reads,
// written back and read again, is the same record; and a record text reads
// as the library reads it (the plain reader takes the record from its text,
// the same text with one escaped key goes to the library).

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "registry/records.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto info = InfoJson::parse(input);
  if (info) {
    auto again = InfoJson::parse(info->to_json());
    FUZZ_CHECK(again.has_value() && *again == *info);
  }
  const auto tracked = TrackedAgentInfo::parse(input);
  if (tracked) {
    auto again = TrackedAgentInfo::parse(tracked->to_json());
    FUZZ_CHECK(again.has_value() && *again == *tracked);
  }
  if (input.starts_with('{')) {
    // A key unknown to both records, with an escape no plain text holds.
    const std::string by_library = "{\"x\\u0041\":0," + input.substr(1);
    FUZZ_CHECK(InfoJson::parse(by_library) == info);
    FUZZ_CHECK(TrackedAgentInfo::parse(by_library) == tracked);
  }
  return 0;
}
