// The plugin's slash commands (plugin/commands/*.md) ask Claude to run kiv
// command lines. Every such line, with its placeholders filled in, must be
// one that bash runs as this program, wherever the plugin is installed, and
// that this program parses: a renamed command or flag, or a quoted variable
// of two words, breaks the command files silently otherwise, as Claude runs
// them and not this program's tests.

#include <gmock/gmock.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "cli/parse.hpp"
#include "support/command_texts.hpp"
#include "support/harness.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

// The session's variables, as its environment file sets them, for a plugin
// installed under a folder whose name holds a blank.
const std::string KIV_PATH = "/home/ann/my plugins/qor/1.11.24/kiv";
const std::map<std::string, std::string, std::less<>> SESSION_VARIABLES = {
    {"KIV", KIV_PATH},
    {"LIVE", KIV_PATH + " live"},
    {"KIV_SESSION_ID", "00000000-0000-4000-8000-000000000001"},
};

// The words bash makes of `line`: blanks split words outside double quotes;
// a variable's value stays one word inside them and is split on its blanks
// outside.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  const auto end_word = [&] {
    if (in_word) words.push_back(std::exchange(word, {}));
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == '$') {
      std::size_t end = i + 1;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
      const auto found = SESSION_VARIABLES.find(line.substr(i + 1, end - i - 1));
      const std::string value = found == SESSION_VARIABLES.end() ? std::string() : found->second;
      i = end - 1;
      if (quoted) {
        word += value;
        in_word = true;
        continue;
      }
      std::istringstream pieces(value);
      bool first = true;
      for (std::string piece; pieces >> piece; first = false) {
        if (!first) end_word();
        word += piece;
        in_word = true;
      }
    } else if (c == ' ' && !quoted) {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return words;
}

// The argument vector the shell gives the program for `line`, with every
// placeholder an id and a here-document's text a word; absent when the
// shell would not run the program at all (its first word is no program).
std::optional<std::vector<std::string>> argv_of(std::string line) {
  line = std::regex_replace(line, std::regex(R"("\$\(cat <<'KIV_MESSAGE'.*)"), "final-words");
  line = std::regex_replace(line, std::regex(R"( <<'KIV_MESSAGE'.*)"), "");
  line = std::regex_replace(line, std::regex(R"(<[^>]+>)"), "alice");
  std::vector<std::string> words = shell_words(line);
  if (words.empty() || words[0] != KIV_PATH) return std::nullopt;
  words[0] = "kiv";
  return words;
}

TEST(PluginCommandsTest, EveryCommandLineOfTheCommandFilesParses) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KIV_SOURCE_DIR) / "plugin" / "commands")) {
    for (const std::string& line : testing::kiv_calls(testing::read_file(entry.path()))) {
      ++seen;
      const auto args = argv_of(line);
      if (!args) {
        ADD_FAILURE() << entry.path().filename() << ": " << line << "\nthe shell finds no program in its first word "
                      << ::testing::PrintToString(shell_words(line));
        continue;
      }
      auto parsed = parse_command_line(*args);
      EXPECT_TRUE(parsed) << entry.path().filename() << ": " << line << "\n"
                          << (parsed ? std::string() : parsed.error().text);
    }
  }
  // Every file names at least one line; far fewer found means the reading
  // above no longer finds them.
  EXPECT_GE(seen, 15u);
}

}  // namespace
}  // namespace kiv::cli
