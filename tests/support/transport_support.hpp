#pragma once
// Helpers of the message transport tests: registry rows written by hand and
// process ids that are known to be dead.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kiv::testing {

// Writes (or replaces) a row of `<kivery>/.registry` with any pid value.
void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid);

// The pid of a child that has already ended and been reaped.
std::uint32_t dead_pid();

}  // namespace kiv::testing
