#include "base/event_escape.hpp"
#include "reliability/reliability_support.hpp"
#include "transport/event_line.hpp"
#include "transport/sqlite.hpp"

namespace kiv::testing {

// A healthy file gives one row, "ok". Failures come back as text rather than an error value, so a
// test can compare the result with "ok".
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
    // An empty step result means no rows are left.
    if (!*row) return answer;
    if (!answer.empty()) answer += "\n";
    answer += check->column_text(0);
  }
}

namespace {

// The text between `open` and `close` when `line` is exactly open, value,
// close (value without a double quote); `rest` gets what follows.
bool take_between(std::string_view& line, std::string_view open, std::string_view close, std::string& value) {
  // On a miss, `line` may already be past `open`. Callers then give up on the whole line.
  if (!line.starts_with(open)) return false;
  line.remove_prefix(open.size());
  const size_t end = line.find(close);
  if (end == std::string_view::npos || line.substr(0, end).find('"') != std::string_view::npos) return false;
  value = std::string(line.substr(0, end));
  line.remove_prefix(end + close.size());
  return true;
}

}  // namespace

// Parsed by hand: bodies run to megabytes, beyond what a regex takes.
std::optional<PrintedMessage> parse_msg_line(const std::string& line) {
  constexpr std::string_view CLOSE = "</EVENT>";
  std::string_view rest = line;
  std::string from;
  if (!take_between(rest, "<EVENT type=\"msg\" from=\"", "\">", from) || !rest.ends_with(CLOSE)) return std::nullopt;
  rest.remove_suffix(CLOSE.size());
  return PrintedMessage{from, event_body_unescape(rest)};
}

std::optional<PrintedMessage> join_msg_parts(const std::vector<std::string>& lines) {
  constexpr std::string_view CLOSE = "</EVENT-PART>";
  if (lines.empty()) return std::nullopt;
  std::string escaped, from, id;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    std::string seq, part_id;
    if (!take_between(rest, "<EVENT-PART seq=\"", "\"", seq) || !take_between(rest, " id=\"", "\"", part_id))
      return std::nullopt;
    // Parts must be numbered from the first and must agree on the total. For example, the third of
    // three lines has to carry "3/3".
    if (seq != std::to_string(i + 1) + "/" + std::to_string(lines.size())) return std::nullopt;
    if (i == 0) {
      std::string type;
      id = part_id;
      if (!take_between(rest, " type=\"", "\"", type) || type != "msg" || !take_between(rest, " from=\"", "\"", from))
        return std::nullopt;
    } else if (part_id != id) {
      return std::nullopt;
    }
    // The escaped pieces are joined before unescaping once, so an escape cut between two parts
    // still decodes.
    if (!rest.starts_with('>') || !rest.ends_with(CLOSE)) return std::nullopt;
    rest.remove_prefix(1);
    rest.remove_suffix(CLOSE.size());
    escaped.append(rest);
  }
  return PrintedMessage{from, event_body_unescape(escaped)};
}

std::optional<PrintedMessage> StreamMessages::take(const std::string& line) {
  std::string_view rest = line;
  std::string seq, id;
  // Not a part line: either a whole msg line, or a raw line kept with an empty sender.
  if (!take_between(rest, "<EVENT-PART seq=\"", "\"", seq) || !take_between(rest, " id=\"", "\"", id)) {
    if (auto whole = parse_msg_line(line)) return whole;
    return PrintedMessage{"", line};
  }
  std::vector<std::string>& parts = parts_[id];
  parts.push_back(line);
  // A set is complete when seq equals count/count. For example, a part marked "3/3" that is the
  // third one stored for its id completes the set.
  if (seq != std::to_string(parts.size()) + "/" + std::to_string(parts.size())) return std::nullopt;
  auto joined = join_msg_parts(parts);
  // The id is dropped even when joining fails, so a malformed set is discarded rather than kept.
  parts_.erase(id);
  return joined;
}

std::vector<std::string> lines_until_exit(BackgroundProcess& child, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is measured again on every pass, so the whole loop, not each read, is bounded
    // by `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return lines;
    auto line = child.read_line(left);
    if (!line) return lines;
    lines.push_back(std::move(*line));
  }
}

}  // namespace kiv::testing
