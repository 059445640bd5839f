// The test executable's entry. Besides running the tests it answers a few
// probe requests, so that tests can run library code in a child process whose
// ancestry, environment or exit they control.

#include <cstdio>
#include <cstring>
#include <gmock/gmock.h>

#include "support/probes.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kiv::testing::PROBE_FLAG) == 0)
    return kiv::testing::run_probe(argc - 2, argv + 2);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
