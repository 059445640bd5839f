/*
 * Builds version 4 UUID text from sixteen random bytes. random_bytes fills the bytes, and
 * random_uuid_v4 overwrites the version and variant bits, then prints all sixteen bytes as
 * lower-case hex in 8-4-4-4-12 groups.
 */
#include "base/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <random>

namespace kiv {
namespace {

std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  try {
    std::random_device device;
    // Each 32-bit draw fills four bytes, low byte first, so four draws cover all sixteen.
    for (size_t i = 0; i < bytes.size(); i += 4) {
      std::uint32_t r = device();
      for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
  } catch (...) {
    // No entropy source: the two clocks and the address of a local still make a
    // collision between processes unlikely.
    const auto local = reinterpret_cast<std::uintptr_t>(&bytes);
    // The seed XORs both clock counts with the local's address shifted left by 16 bits.
    std::mt19937_64 rng(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(local) << 16));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

}  // namespace

std::string random_uuid_v4() {
  auto b = random_bytes();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeping the low six bits and setting the top bit makes the fourth group begin with 8, 9, a or
  // b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

}  // namespace kiv
