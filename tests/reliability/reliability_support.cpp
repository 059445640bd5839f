#include "reliability/reliability_support.hpp"

#include <regex>

#include "common/envelope.hpp"
#include "common/sqlite.hpp"

namespace kiv::testing {

std::string integrity_of(const std::filesystem::path& database) {
  if (!std::filesystem::exists(database)) return "missing: " + database.string();
  auto db = sqlite::Database::open(database);
  if (!db) return "cannot open: " + db.error().message;
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return "cannot check: " + check.error().message;
  std::string answer;
  for (;;) {
    auto row = check->step();
    if (!row) return "check failed: " + row.error().message;
    if (!*row) return answer;
    if (!answer.empty()) answer += "\n";
    answer += check->column_text(0);
  }
}

std::optional<PrintedMessage> parse_msg_line(const std::string& line) {
  static const std::regex MSG(R"re(^<EVENT type="msg" from="([^"]*)">(.*)</EVENT>$)re");
  std::smatch m;
  if (!std::regex_match(line, m, MSG)) return std::nullopt;
  return PrintedMessage{m[1].str(), event_body_unescape(m[2].str())};
}

std::vector<std::string> lines_until_exit(BackgroundProcess& child, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return lines;
    auto line = child.read_line(left);
    if (!line) return lines;
    lines.push_back(std::move(*line));
  }
}

}  // namespace kiv::testing
