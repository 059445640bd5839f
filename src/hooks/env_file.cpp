/*
 * Appends shell export lines to the file named by CLAUDE_ENV_FILE and reads the KIV line back.
 * Every value passes is_safe_env_value before it goes between double quotes. write_env_vars and
 * write_session_id both go through append_env_lines, which writes nothing when the variable is
 * unset or empty. parse_kiv_from_env_file reads the line write_env_vars writes.
 */
#include "hooks/env_file.hpp"

#include <filesystem>

#include "base/subject_text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

constexpr std::string_view ENV_FILE_VARIABLE = "CLAUDE_ENV_FILE";
constexpr std::string_view KIV_LINE_PREFIX = "export KIV=\"";

bool append_env_lines(std::string_view lines) {
  auto file = platform::get_env_nonempty(ENV_FILE_VARIABLE);
  if (!file) return false;
  // append_to_file's result is read as an error, so success is when it converts to false.
  return !platform::append_to_file(platform::path_from_utf8(*file), lines);
}

}  // namespace

bool is_safe_env_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Example: "C:\dir" fails on its backslash, and tab, newline and DEL fail as control bytes.
    // Bytes from 0x80 up pass, so non-ASCII UTF-8 names are kept.
    if (c == '"' || c == '$' || c == '`' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool write_env_vars() {
  auto program = platform::current_executable();
  if (!program) return false;
  const std::string path = platform::utf8_of(*program);
  // A backslash is part of a file name here; it is refused, not turned into
  // a separator, like the other characters the shell would not take literally.
  if (!is_safe_env_value(path)) return false;
  std::string lines;
  lines.append(KIV_LINE_PREFIX).append(path).append("\"\n");
  lines.append("export LIVE=\"").append(path).append(" live\"\n");
  return append_env_lines(lines);
}

void write_session_id(const std::optional<std::string>& session_id) {
  // An empty id is skipped too. A failed append is ignored, since this call reports nothing.
  if (!session_id || session_id->empty() || !is_safe_env_value(*session_id)) return;
  (void)append_env_lines("export KIV_SESSION_ID=\"" + *session_id + "\"\n");
}

std::optional<std::string> parse_kiv_from_env_file(std::string_view text) {
  std::optional<std::string> found;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(KIV_LINE_PREFIX)) continue;
    line.remove_prefix(KIV_LINE_PREFIX.size());
    std::size_t quote = line.find('"');
    if (quote == std::string_view::npos) continue;
    // Each match overwrites the last, so the last complete line wins. A line without a closing
    // quote is skipped and does not clear an earlier find: `export KIV="/a"` followed by `export
    // KIV="/b` gives "/a".
    found = std::string(line.substr(0, quote));
  }
  return found;
}

}  // namespace kiv
