#pragma once
// What the command-line parser matched at one level of the command tree (the
// top level, `live`, or one command), seen without the parser library, so
// that the conversion into records depends on no parser and can be checked
// against a hand-made match result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

class Matches {
 public:
  virtual ~Matches() = default;

  // The subcommand selected at this level, by its canonical name even when
  // an alias was typed; absent when none was given.
  virtual std::optional<std::string> subcommand_name() const = 0;
  // The match result of that subcommand; null when there is none.
  virtual const Matches* subcommand() const = 0;

  // The words that the argument with this id received, or its default when
  // it was not given; a flag yields "true" or "false". Absent when this level
  // has no such argument, or it was not given and has no default.
  virtual std::optional<std::vector<std::string>> values(std::string_view id) const = 0;
};

}  // namespace kiv::cli
