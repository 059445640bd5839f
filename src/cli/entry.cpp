#include "cli/entry.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/parse.hpp"
#include "platform/arguments.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "registry/handoff_target.hpp"

namespace kiv::cli {
namespace {

// A usage error echoes the words it refused, so a word carrying the handoff
// tag is broken up: the Dazeza wrapper must not take it for a handoff.

std::string without_handoff_tag(std::string_view text) {
  constexpr std::string_view NAME = HANDOFF_DEFER_TAG.substr(0, HANDOFF_DEFER_TAG.size() - 1);
  std::string out;
  for (auto at = text.find(HANDOFF_DEFER_TAG); at != std::string_view::npos;
       at = text.find(HANDOFF_DEFER_TAG)) {
    out.append(text.substr(0, at)).append(NAME).append(" :");
    text.remove_prefix(at + HANDOFF_DEFER_TAG.size());
  }
  return out.append(text);
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The program cannot go on in this environment: the stop's message, status 1.
int stop(const Stop& stop) {
  std::fflush(stdout);
  write(stderr, stop.message + "\n");
  return 1;
}

int show_refusal(const std::string& text) {
  write(stderr, without_handoff_tag(text));
  return 2;
}

}  // namespace

int run_main(int argc, char** argv) {
  platform::ensure_standard_streams();
  platform::ignore_broken_pipes();
  // The home folder holds message text and records: its user's alone.
  platform::keep_created_files_private();
  std::vector<std::string> args = platform::program_arguments(argc, argv);

  auto parsed = parse_command_line(args);
  if (!parsed) {
    const ParseStop& stop = parsed.error();
    if (stop.is_refusal()) return show_refusal(stop.text);
    write(stdout, stop.text);
    return stop.exit_status();
  }
  // A line that names no command ends like `kiv` alone.
  if (!parsed->command) return show_refusal(top_level_help());

  // The environment must give the program a usable clock before any command
  // runs: every record it writes carries the time.
  if (platform::clock_before_epoch()) return stop(Stop{"System clock before UNIX epoch"});
  try {
    auto status = run_command(*parsed->command);
    if (!status) return stop(status.error());
    return *status;
  } catch (const std::exception& e) {
    // Command bodies report failures as values; this only keeps an escaped
    // library exception from aborting the process without a word.
    write(stderr, std::string("kiv: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace kiv::cli
