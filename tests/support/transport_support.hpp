#pragma once
// Helpers of the message transport tests: registry rows written by hand,
// process ids that are known to be dead, and raw reads of a connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "registry/records.hpp"

namespace kiv::testing {

// Writes (or replaces) a row of `<kivery>/.registry` with any pid value.
void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid);

// The 4 length bytes of a frame announcing `n` payload bytes.
std::string length_prefix(std::uint32_t n);

// The line a listener prints for a message, the body already escaped.
std::string msg_line(std::string_view from, std::string_view escaped_body);

// Everything the peer sends until it closes (or two seconds pass).
std::string read_until_closed(platform::TcpStream& stream);

// A perch folder holding a full record of its own name (mode "listen",
// session "sess" unless given) and, unless `ready` is false, a `ready` file.
struct PerchSpec {
  PidValue pid{0u};
  PerchState state = PerchState::Listener;
  bool ready = true;
  std::optional<std::uint32_t> parent_pid{};
  std::string session_id = "sess";
};
std::filesystem::path write_perch(const std::filesystem::path& dir, const PerchSpec& spec);

// The pending rows of the spool in a perch folder as "<sender>|<body>".
std::vector<std::string> pending_rows(const std::filesystem::path& perch);

// The pid of a child that has already ended and been reaped.
std::uint32_t dead_pid();

}  // namespace kiv::testing
