// The parts of the socket layer that need no operating system.

#include "platform/socket.hpp"

#include <string>

#include "base/text.hpp"

namespace kiv::platform {
namespace {

// A number of an address: decimal, no leading zero (except "0" itself), at
// most `max`.
std::optional<std::uint64_t> address_number(std::string_view text, std::uint64_t max) {
  // A leading zero is refused before parsing, so "0" passes but "01" or "00" does not;
  // parse_decimal then enforces the bound, such as 255 for an octet.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return parse_decimal(text, max);
}

}  // namespace

std::string SocketAddress::to_string() const {
  return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) + '.' +
         std::to_string(ip[3]) + ':' + std::to_string(port);
}

std::uint32_t SocketAddress::ip_number() const {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

SocketAddress SocketAddress::of_number(std::uint32_t number, std::uint16_t port) {
  // This reverses ip_number: each cast keeps only the low eight bits of the shifted number.
  return SocketAddress{{static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                        static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)},
                       port};
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon splits host from port, so anything before it, other colons included, is left to
  // the octet checks.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = address_number(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  SocketAddress address;
  address.port = static_cast<std::uint16_t>(*port);
  std::string_view host = text.substr(0, colon);
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    // Each of the first three octets must be followed by a dot and the fourth must not, so "1.2.3"
    // and "1.2.3.4.5" both fail.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = address_number(host.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address.ip[i] = static_cast<std::uint8_t>(*octet);
    host = i < 3 ? host.substr(dot + 1) : std::string_view{};
  }
  return address;
}

}  // namespace kiv::platform
