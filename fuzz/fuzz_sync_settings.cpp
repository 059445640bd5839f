// The sync settings reader: any text gives a record, never a crash.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "store/sync_settings.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  SyncSettings s = parse_sync_settings(input);
  FUZZ_CHECK(!sync_state_text(s.state).empty());
  return 0;
}
