// The test executable's entry. Besides running the tests it answers a few
// probe requests, so that tests can run library code in a child process whose
// ancestry, environment or exit they control.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/probes.hpp"

int main(int argc, char** argv) {
  // Before anything runs, probes included: they are processes of the suite too.
  kiv::testing::stretch_program_deadlines();
  if (argc >= 2 && std::strcmp(argv[1], kiv::testing::PROBE_FLAG) == 0)
    return kiv::testing::run_probe(argc - 2, argv + 2);
  // A probe named in the environment leaves the argument list free, for a
  // child that must look like a run of the program (`<tests> poll <id>`).
  if (const char* probe = std::getenv(kiv::testing::PROBE_ENV)) return kiv::testing::run_probe_named(probe, argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
