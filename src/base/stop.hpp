#pragma once
// A failure after which the program cannot do anything useful: the
// environment names no home folder, or a folder of the home's tree cannot be
// made. Library code returns it like any other error; the entry point prints
// its message on standard error and ends the process with status 1.

#include <string>

#include "base/result.hpp"

namespace kiv {

struct Stop {
  // The fixed text of the failing step, a colon, a blank and the cause:
  // "Failed to create kivery directory: Not a directory".
  std::string message;
};

// What a command gives back: its exit status, or the stop that ends it.
using ExitStatus = Result<int, Stop>;

}  // namespace kiv
