// The alarm file reader: whatever reads, written back and read again, gives
// the same alarms in the same order.

#include <cstdint>
#include <string>

#include "commands/new_alarm.hpp"
#include "fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto entries = new_alarm::parse_alarm_file(input);
  if (!entries) return 0;
  auto again = new_alarm::parse_alarm_file(new_alarm::render_alarm_file(*entries));
  FUZZ_CHECK(again.has_value() && *again == *entries);
  (void)new_alarm::next_pulse_epoch(*entries);
  return 0;
}
