#include "transport/hook_output.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

constexpr std::string_view INFORMATIONAL_MARKER = "[WORKING_PERCH_NOTICE]";

constexpr std::string_view HIGH_BANNER =
    "[KIV SYSTEM - HIGHEST PRIORITY] You have received high-priority kiv messages above. STOP your current task and "
    "acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
constexpr std::string_view INFO_BANNER =
    "[KIV SYSTEM] Informational kiv messages above \u2014 no acknowledgment needed. Continue your current task.";

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary of valid UTF-8.
std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// ---- Hook input ---------------------------------------------------------------

HookInput HookInput::from_text(std::string text) {
  HookInput input;
  if (!is_valid_utf8(text)) return input;
  input.text_ = std::move(text);
  if (auto value = json::parse_keeping_duplicates(input.text_); value && value->is_object())
    input.value_ = std::make_shared<const json::Json>(std::move(*value));
  return input;
}

std::optional<std::vector<std::optional<std::string>>> HookInput::texts(
    std::initializer_list<std::string_view> keys) const {
  if (!value_) return std::nullopt;
  std::vector<std::optional<std::string>> out(keys.size());
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, member] : value_->items()) {
    std::size_t i = 0;
    for (std::string_view wanted : keys) {
      if (key == wanted) break;
      ++i;
    }
    if (i == keys.size()) continue;
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (member.is_null()) continue;
    const std::string* text = json::as_string(member);
    if (text == nullptr) return std::nullopt;
    out[i] = *text;
  }
  return out;
}

std::optional<std::optional<std::string>> HookInput::text(std::string_view key) const {
  auto values = texts({key});
  if (!values) return std::nullopt;
  return std::move(values->front());
}

std::optional<std::string> HookInput::session_id() const {
  auto id = text("session_id");
  if (!id || !*id || !validate_session_id(**id)) return std::nullopt;
  return std::move(*id);
}

bool HookInput::is_agent_session() const {
  auto values = texts({"agent_type", "agent_id"});
  return values && ((*values)[0] || (*values)[1]);
}

HookInput read_hook_input() {
  platform::BoundedInput input =
      platform::read_standard_input_bounded(HOOK_INPUT_MAX_BYTES, platform::scaled_deadline(HOOK_INPUT_TIMEOUT));
  if (input.over_cap || !input.complete) return HookInput{};
  return HookInput::from_text(std::move(input.bytes));
}

// ---- The kiv_messages block -----------------------------------------------------

bool is_informational(std::string_view body) { return body.find(INFORMATIONAL_MARKER) != std::string_view::npos; }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
  if (is_informational(body)) return "info";
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

KivMessagesBlock render_kiv_messages(const std::vector<KivMessage>& messages) {
  KivMessagesBlock block;
  std::string& text = block.text;
  text = "<kiv_messages>\n";
  std::vector<std::size_t> line_ends;
  line_ends.reserve(messages.size());
  bool any_high = false;
  bool any_info = false;
  for (const KivMessage& m : messages) {
    std::string_view priority = classify_priority(m.from, m.body);
    any_high = any_high || priority == "high";
    any_info = any_info || priority == "info";
    text.append("<kiv_message from=\"").append(xml_escape(m.from)).append("\" priority=\"").append(priority);
    text.append("\">").append(xml_escape(m.body)).append("</kiv_message>");
    line_ends.push_back(text.size());
    text += '\n';
  }
  text += "</kiv_messages>\n\n";
  if (any_high)
    text += HIGH_BANNER;
  else if (any_info)
    text += INFO_BANNER;

  std::size_t cut = utf8_cut(text, KIV_MESSAGES_MAX_BYTES);
  if (cut < text.size()) {
    text.resize(cut);
    text += KIV_MESSAGES_TRUNCATION_NOTICE;
  }
  while (block.whole_messages < line_ends.size() && line_ends[block.whole_messages] <= cut) ++block.whole_messages;
  return block;
}

std::string format_kiv_messages(const std::vector<KivMessage>& messages) {
  return render_kiv_messages(messages).text;
}

// ---- Output -------------------------------------------------------------------

std::string hook_specific_output_line(std::string_view event, std::string_view context) {
  json::Json inner = json::Json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(context);
  json::Json outer = json::Json::object();
  outer["hookSpecificOutput"] = std::move(inner);
  return json::dump_compact(outer) + "\n";
}

bool print_hook_output(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

}  // namespace kiv
