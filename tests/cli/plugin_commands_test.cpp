// The plugin's slash commands (plugin/commands/*.md) ask Claude to run kiv
// command lines. Every such line, with its placeholders filled in, must be
// one this program parses: a renamed command or flag breaks the command
// files silently otherwise, as Claude runs them and not this program's tests.

#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cli/parse.hpp"
#include "support/harness.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

// The command lines of a command file: code spans and the first line of
// code blocks that begin with the program's variables.
std::vector<std::string> kiv_lines(const std::string& text) {
  std::vector<std::string> lines;
  static const std::regex span("`([^`\n]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it)
    lines.push_back((*it)[1]);
  std::istringstream in(text);
  bool fenced = false, first = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      first = fenced;
      continue;
    }
    if (fenced && first) lines.push_back(line);
    first = false;
  }
  std::erase_if(lines, [](const std::string& line) {
    return !line.starts_with("\"$KIV\" ") && !line.starts_with("\"$LIVE\" ");
  });
  return lines;
}

// The argument vector the shell would give the program for `line`, with
// every placeholder an id and a here-document's text a word.
std::vector<std::string> argv_of(std::string line) {
  line = std::regex_replace(line, std::regex(R"("\$\(cat <<'KIV_MESSAGE'.*)"), "final-words");
  line = std::regex_replace(line, std::regex(R"( <<'KIV_MESSAGE'.*)"), "");
  line = std::regex_replace(line, std::regex(R"(<[^>]+>)"), "alice");
  line = std::regex_replace(line, std::regex(R"("\$KIV_SESSION_ID")"), "00000000-0000-4000-8000-000000000001");
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word == "\"$KIV\"") {
      words.push_back("kiv");
    } else if (word == "\"$LIVE\"") {
      words.insert(words.end(), {"kiv", "live"});
    } else {
      words.push_back(word);
    }
  }
  return words;
}

TEST(PluginCommandsTest, EveryCommandLineOfTheCommandFilesParses) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KIV_SOURCE_DIR) / "plugin" / "commands")) {
    for (const std::string& line : kiv_lines(testing::read_file(entry.path()))) {
      ++seen;
      const std::vector<std::string> args = argv_of(line);
      auto parsed = parse_command_line(args);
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
