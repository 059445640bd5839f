#include "cli/entry.hpp"

#include <cstdio>
#include <string_view>

#include "platform/process.hpp"

namespace kiv::cli {
namespace {

constexpr std::string_view ABOUT = "Darozuv kiv messaging for Claude Code";

}  // namespace

int run_main(int argc, char** argv) {
  platform::ensure_standard_streams();
  platform::ignore_broken_pipes();
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version" || first == "-V") {
    std::printf("kiv %s\n", KIV_VERSION);
    return 0;
  }
  if (first.empty() || first == "--help" || first == "-h") {
    std::printf("%.*s\n\nUsage: kiv [OPTIONS] <COMMAND>\n\nOptions:\n  -h, --help     Print help\n"
                "  -V, --version  Print version\n",
                static_cast<int>(ABOUT.size()), ABOUT.data());
    return first.empty() ? 2 : 0;
  }
  std::fprintf(stderr, "kiv: '%s' is not available in this build\n", argv[1]);
  return 1;
}

}  // namespace kiv::cli
