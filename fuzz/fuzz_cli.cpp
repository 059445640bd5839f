// The command-line parser: the input is an argument vector, words split at
// NUL bytes. Every outcome is a value; nothing prints, throws or exits.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/parse.hpp"
#include "fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"kiv"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) args.push_back(word);
  auto parsed = cli::parse_command_line(args);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().text.empty());
    FUZZ_CHECK(parsed.error().text.back() == '\n');
  }
  return 0;
}
