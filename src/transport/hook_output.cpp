#include "transport/hook_output.hpp"

#include <algorithm>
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

namespace {

std::string_view xml_entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

// Hands `text` with "&", "<" and ">" replaced to `out`, runs of other
// characters whole.
template <class Out>
void xml_escape_to(std::string_view text, Out&& out) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = xml_entity(text[i]);
    if (entity.empty()) continue;
    out(text.substr(plain, i - plain));
    out(entity);
    plain = i + 1;
  }
  out(text.substr(plain));
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml_escape_to(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
  if (is_informational(body)) return "info";
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

KivMessagesBuilder::KivMessagesBuilder() { append("<kiv_messages>\n"); }

void KivMessagesBuilder::append(std::string_view text) {
  // One byte past the cap is kept: it tells whether the cut falls inside a
  // character.
  const std::size_t room = KIV_MESSAGES_MAX_BYTES + 1 - std::min(kept_.size(), KIV_MESSAGES_MAX_BYTES + 1);
  kept_.append(text.substr(0, room));
  size_ += text.size();
}

void KivMessagesBuilder::append_escaped(std::string_view text) {
  xml_escape_to(text, [this](std::string_view piece) { append(piece); });
}

void KivMessagesBuilder::add(std::string_view from, std::string_view body) {
  const std::string_view priority = classify_priority(from, body);
  any_high_ = any_high_ || priority == "high";
  any_info_ = any_info_ || priority == "info";
  append("<kiv_message from=\"");
  append_escaped(from);
  append("\" priority=\"");
  append(priority);
  append("\">");
  append_escaped(body);
  append("</kiv_message>");
  line_ends_.push_back(size_);
  append("\n");
}

KivMessagesBlock KivMessagesBuilder::finish() && {
  append("</kiv_messages>\n\n");
  if (any_high_)
    append(HIGH_BANNER);
  else if (any_info_)
    append(INFO_BANNER);

  KivMessagesBlock block;
  std::size_t cut = size_;
  if (size_ > KIV_MESSAGES_MAX_BYTES) {
    cut = utf8_cut(kept_, KIV_MESSAGES_MAX_BYTES);
    kept_.resize(cut);
    kept_ += KIV_MESSAGES_TRUNCATION_NOTICE;
  }
  block.text = std::move(kept_);
  while (block.whole_messages < line_ends_.size() && line_ends_[block.whole_messages] <= cut) ++block.whole_messages;
  return block;
}

KivMessagesBlock render_kiv_messages(const std::vector<KivMessage>& messages) {
  KivMessagesBuilder builder;
  for (const KivMessage& m : messages) builder.add(m.from, m.body);
  return std::move(builder).finish();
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
