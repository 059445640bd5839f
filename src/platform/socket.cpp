// The parts of the socket layer that need no operating system.

#include <charconv>
#include <string>

#include "platform/socket.hpp"

namespace kiv::platform {
namespace {

// A decimal number of at most `max_digits` digits with no sign and no
// leading zero (except "0" itself), at most `max`.
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits, unsigned max) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) + '.' +
         std::to_string(ip[3]) + ':' + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 5, 65535);
  if (!port) return std::nullopt;
  SocketAddress address;
  address.port = static_cast<std::uint16_t>(*port);
  std::string_view host = text.substr(0, colon);
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = parse_decimal(host.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    address.ip[i] = static_cast<std::uint8_t>(*octet);
    host = i < 3 ? host.substr(dot + 1) : std::string_view{};
  }
  return address;
}

}  // namespace kiv::platform
