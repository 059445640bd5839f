#pragma once
// `doctor`: the thirteen checks of one installation in their fixed order,
// their rows counted, and the command that prints them.

#include <cstdint>
#include <string>

#include "args/commands.hpp"
#include "base/stop.hpp"
#include "doctor/diag.hpp"

namespace kiv::doctor {

// Which rows a run keeps to be printed.
enum class KeptRows { All, NotPassing };

struct DoctorResult {
  // The rows kept, each as it is printed ("[<status>] <name>: <detail>" and
  // a line feed), in run order: a home of many perches has a row for each,
  // and their text is what is shown of them.
  std::string printed;
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
};

// Runs every check once, in order; with `fix` the checks that can repair do
// so as they go, so a later check sees the repaired state. Never fails.
DoctorResult run_doctor(bool fix, KeptRows kept = KeptRows::All);

// Prints each row as "[<status>] <name>: <detail>" and the counts. With
// --fix, runs the checks again without it and prints, under "after --fix:",
// what still warns or fails. Exit 1 when the (last) run has a failing row.
ExitStatus run_doctor_command(const cli::Commands::Doctor& command);

}  // namespace kiv::doctor
