/*
 * Probes register in a name-keyed table during static initialization and run by name in a child,
 * taking argv after argv[0] as their arguments. An empty argv or an unknown name gives exit code
 * 64.
 */
#include <map>

#include "support/probes.hpp"

namespace kiv::testing {
namespace {

std::map<std::string, ProbeFn>& registry() {
  // The table is built on first use, so registrations from other files' static initializers never
  // find it unconstructed.
  static std::map<std::string, ProbeFn> table;
  return table;
}

}  // namespace

bool register_probe(const char* name, ProbeFn fn) {
  // A second probe of the same name replaces the first.
  registry()[name] = fn;
  return true;
}

int run_probe(int argc, char** argv) {
  if (argc < 1) return 64;
  return run_probe_named(argv[0], argc, argv);
}

int run_probe_named(const char* name, int argc, char** argv) {
  auto it = registry().find(name);
  if (it == registry().end()) return 64;
  return it->second(std::vector<std::string>(argv + 1, argv + argc));
}

std::filesystem::path self_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> probe_args(const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> out{PROBE_FLAG, name};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace kiv::testing
