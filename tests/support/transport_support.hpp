#pragma once
// Helpers of the message transport tests: registry rows written by hand,
// process ids that are known to be dead, and raw reads of a connection.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace kiv::testing {

// Writes (or replaces) a row of `<kivery>/.registry` with any pid value.
void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid);

// Everything the peer sends until it closes (or two seconds pass).
std::string read_until_closed(platform::TcpStream& stream);

// The pid of a child that has already ended and been reaped.
std::uint32_t dead_pid();

}  // namespace kiv::testing
