#pragma once
// Library calls that tests run in a child process of the test executable, so
// that they control its ancestry, environment or exit. A test file defines a
// probe with KIV_TEST_PROBE and runs it with probe_args().

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testing {

inline constexpr const char* PROBE_FLAG = "--kiv-probe";
// The environment variable naming the probe a child runs with its whole
// argument list (argv[0] left out) as the probe's arguments.
inline constexpr const char* PROBE_ENV = "KIV_TEST_PROBE";

using ProbeFn = int (*)(const std::vector<std::string>& args);

bool register_probe(const char* name, ProbeFn fn);
int run_probe(int argc, char** argv);
int run_probe_named(const char* name, int argc, char** argv);

// The path of the running test executable.
std::filesystem::path self_executable();

// Arguments that run the named probe in a child of the test executable.
std::vector<std::string> probe_args(const std::string& name, std::vector<std::string> args = {});

}  // namespace kiv::testing

#define KIV_PROBE_CONCAT_(a, b) a##b
#define KIV_PROBE_CONCAT(a, b) KIV_PROBE_CONCAT_(a, b)
// Defines a probe: KIV_TEST_PROBE("name") { ... return exit_code; }
#define KIV_TEST_PROBE(name)                                                            \
  static int KIV_PROBE_CONCAT(kiv_probe_fn_, __LINE__)(const std::vector<std::string>&); \
  static const bool KIV_PROBE_CONCAT(kiv_probe_reg_, __LINE__) =                         \
      ::kiv::testing::register_probe(name, &KIV_PROBE_CONCAT(kiv_probe_fn_, __LINE__));  \
  static int KIV_PROBE_CONCAT(kiv_probe_fn_, __LINE__)([[maybe_unused]] const std::vector<std::string>& args)
