#pragma once
// The probes of the Windows test program (support/main_win32.cpp): this
// program run as a child that does one observable thing.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kiv::testing {

inline constexpr const char* PROBE_FLAG = "--probe";

// This test program.
inline std::filesystem::path test_program() { return *platform::current_executable(); }

// The arguments that make this program run probe `name` with `args`.
inline std::vector<std::string> probe_args(const std::string& name, const std::vector<std::string>& args = {}) {
  std::vector<std::string> out{PROBE_FLAG, name};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace kiv::testing
