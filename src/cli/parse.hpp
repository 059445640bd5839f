#pragma once
// The parse of the program's argument vector into one `Cli` record. It never
// prints and never ends the process: help and version requests and every
// usage error come back as a value whose text is already rendered.

#include <string>
#include <vector>

#include "args/commands.hpp"
#include "base/result.hpp"

namespace kiv::cli {

// A parse that yields no command to run.
struct ParseStop {
  enum class Kind {
    HelpRequested,     // -h, --help or `help`: the help page
    VersionRequested,  // -V, --version: the version line
    MissingCommand,    // nothing after `kiv` or `live`: the help page in place of an error
    UsageError,        // the parser's error message
  };
  Kind kind = Kind::UsageError;
  std::string text{};  // ends with a line feed

  // Help and version are answers (standard output, status 0); the other two
  // are refusals (standard error, status 2).
  bool is_refusal() const { return kind == Kind::MissingCommand || kind == Kind::UsageError; }
  int exit_status() const { return is_refusal() ? 2 : 0; }
};

// `args` is the whole argument vector; its first element, the program path,
// is never matched.
Result<Cli, ParseStop> parse_command_line(const std::vector<std::string>& args);

// The same parse against the whole command tree, which parse_command_line
// falls back to for every line that does not parse against the part of the
// command it names; the two agree on every line.
Result<Cli, ParseStop> parse_with_whole_tree(const std::vector<std::string>& args);

// The top-level help page, for a line that names no command.
std::string top_level_help();

}  // namespace kiv::cli
