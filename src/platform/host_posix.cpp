#include "platform/host.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "base/text.hpp"

namespace kiv::platform {

std::optional<std::string> host_name() {
  // One more byte than the longest name the system keeps, so that the name
  // always ends with a terminator.
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name = lossy_utf8(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace kiv::platform
