#include "cli/entry.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/parse.hpp"
#include "commands/poll.hpp"
#include "platform/process.hpp"

namespace kiv::cli {
namespace {

// The Dazeza wrapper tells a deferred handoff of its inner `poll` (status 2)
// from a usage error (also status 2) by the poll's tag. A usage error echoes
// the words it refused, so a word carrying the tag is broken up.
constexpr std::string_view HANDOFF_DEFER_TAG = poll::HANDOFF_DEFER_TAG;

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

int show_refusal(const std::string& text) {
  write(stderr, without_handoff_tag(text));
  return 2;
}

}  // namespace

int run_main(int argc, char** argv) {
  platform::ensure_standard_streams();
  platform::ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);

  auto parsed = parse_command_line(args);
  if (!parsed) {
    const ParseStop& stop = parsed.error();
    if (stop.is_refusal()) return show_refusal(stop.text);
    write(stdout, stop.text);
    return stop.exit_status();
  }
  // A line that names no command ends like `kiv` alone.
  if (!parsed->command) return show_refusal(top_level_help());

  try {
    return run_command(*parsed->command);
  } catch (const std::exception& e) {
    // Command bodies report failures as values; this only keeps an escaped
    // library exception from aborting the process without a word.
    write(stderr, std::string("kiv: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace kiv::cli
