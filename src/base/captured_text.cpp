/*
 * Two independent helpers for what a child program printed. strip_ansi drops ESC "[" sequences and
 * passes what is left through lossy_utf8. extract_assistant_text reads the trimmed output first as
 * one JSON value, then line by line as JSON records. It falls back to the trimmed text itself.
 */
#include "base/captured_text.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kiv {

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
      // Parameter and intermediate bytes (0x20..0x3F) were skipped above, and this takes one final
      // byte (0x40..0x7E). For "\x1b[31m", "31" is skipped and "m" ends the sequence. A sequence
      // cut off at the end of the text is dropped with no final byte.
      if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return lossy_utf8(out);
}

std::string extract_assistant_text(std::string_view claude_stdout) {
  using json::Json;
  const std::string_view trimmed = trim(claude_stdout);
  if (trimmed.empty()) return {};
  // The whole output is tried first, for a single JSON object whose "result" is a string.
  if (auto whole = json::parse(trimmed)) {
    if (const Json* result = json::find(*whole, "result"))
      if (const std::string* s = json::as_string(*result)) return *s;
  }
  bool saw_json = false;
  std::vector<std::string> parts;
  std::optional<std::string> last_result;
  size_t pos = 0;
  // The `<=` lets a last line with no trailing newline be read. pos passes the size only after
  // that line.
  while (pos <= trimmed.size()) {
    size_t end = trimmed.find('\n', pos);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trim(trimmed.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value) continue;
    saw_json = true;
    const Json* type = json::find(*value, "type");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "assistant") {
      const Json* message = json::find(*value, "message");
      const Json* content = message ? json::find(*message, "content") : nullptr;
      if (content && content->is_array()) {
        for (const Json& part : *content) {
          const Json* part_type = json::find(part, "type");
          const Json* text = json::find(part, "text");
          if (part_type && part_type->is_string() &&
              part_type->get_ref<const std::string&>() == "text" && text && text->is_string())
            parts.push_back(text->get<std::string>());
        }
      }
    }
    if (const Json* result = json::find(*value, "result"))
      if (const std::string* s = json::as_string(*result)) last_result = *s;
  }
  // When no line parsed as JSON, the output is not line records, and the trimmed text is the
  // answer. It is also the answer when records held neither text parts nor a "result".
  if (saw_json) {
    if (!parts.empty()) {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) {
        // Text parts from all assistant lines are joined in order, one line feed between each two.
        if (i) joined += '\n';
        joined += parts[i];
      }
      return joined;
    }
    if (last_result) return *last_result;
  }
  return std::string(trimmed);
}

}  // namespace kiv
