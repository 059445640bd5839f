#pragma once
// The program's entry: parse the command line, run the command, give its
// exit status.

namespace kiv::cli {

int run_main(int argc, char** argv);

}  // namespace kiv::cli
