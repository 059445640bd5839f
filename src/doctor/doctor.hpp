#pragma once
// `doctor`: the thirteen checks of one installation in their fixed order,
// their rows counted, and the command that prints them.

#include <cstdint>

#include "base/stop.hpp"
#include "cli/commands.hpp"
#include "doctor/diag.hpp"

namespace kiv::doctor {

struct DoctorResult {
  DiagRows rows;  // in run order
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
};

// Runs every check once, in order; with `fix` the checks that can repair do
// so as they go, so a later check sees the repaired state. Never fails.
DoctorResult run_doctor(bool fix);

// Prints each row as "[<status>] <name>: <detail>" and the counts. With
// --fix, runs the checks again without it and prints, under "after --fix:",
// what still warns or fails. Exit 1 when the (last) run has a failing row.
ExitStatus run_doctor_command(const cli::Commands::Doctor& command);

}  // namespace kiv::doctor
