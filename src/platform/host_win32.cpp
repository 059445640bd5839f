/*
 * Asks Windows for the machine's DNS host name and returns it as UTF-8.
 */
#include "platform/host.hpp"

#include <windows.h>

#include "platform/handle_win32.hpp"

namespace kiv::platform {

std::optional<std::string> host_name() {
  wchar_t buffer[256];
  DWORD size = sizeof buffer / sizeof buffer[0];
  // On success, size holds the name's length without its terminator.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) return std::nullopt;
  return narrow(std::wstring_view(buffer, size));
}

}  // namespace kiv::platform
