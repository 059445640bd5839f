/*
 * Reads the hook's JSON input from standard input and gives keyed reads of it; a read fails as a
 * whole when a key appears twice or holds anything but text or null. It also builds the
 * kiv_messages block. Each message gets a priority and is measured at its escaped size before
 * anything is copied. It is then appended whole, counted as waiting, or named by a short line when
 * no block could hold it. finish closes the block with a banner and a count of waiting messages.
 * It also writes the hookSpecificOutput JSON line to standard output.
 */
#include "transport/hook_output.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

// Searched for anywhere in the body, not only at its start.
constexpr std::string_view INFORMATIONAL_MARKER = "[WORKING_PERCH_NOTICE]";

// Chosen by finish when at least one shown or named line is "high"; it wins over INFO_BANNER.
constexpr std::string_view HIGH_BANNER =
    "[KIV SYSTEM - HIGHEST PRIORITY] You have received high-priority kiv messages above. STOP your current task and "
    "acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
// Used only when no shown or named line is "high" but one is "info"; a block with only "normal"
// lines gets no banner.
constexpr std::string_view INFO_BANNER =
    "[KIV SYSTEM] Informational kiv messages above \u2014 no acknowledgment needed. Continue your current task.";

}  // namespace

// ---- Hook input ---------------------------------------------------------------

HookInput HookInput::from_text(std::string text) {
  // Stays default (empty text, no parsed value) when the text is not UTF-8, so every keyed read of
  // it fails.
  HookInput input;
  if (!is_valid_utf8(text)) return input;
  input.text_ = std::move(text);
  // Only a JSON object is kept; an array or scalar leaves value_ null, so texts fails while text()
  // still returns the raw input.
  if (auto value = json::parse_keeping_duplicates(input.text_); value && value->is_object())
    input.value_ = std::make_shared<const json::Json>(std::move(*value));
  return input;
}

// Walks the object's members once and matches each against `keys` by linear search. Example: for
// keys {"agent_type","agent_id"}, the input {"agent_id":"x","agent_id":null} fails on the second
// agent_id even though it is null.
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
    // A repeated key fails the whole read, not just that key.
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    // A null member is marked as seen, so a later duplicate still fails, but its value stays
    // absent.
    if (member.is_null()) continue;
    const std::string* text = json::as_string(member);
    if (text == nullptr) return std::nullopt;
    out[i] = *text;
  }
  return out;
}

// The outer optional is the read's success; the inner one is whether the key held text.
std::optional<std::optional<std::string>> HookInput::text(std::string_view key) const {
  auto values = texts({key});
  if (!values) return std::nullopt;
  return std::move(values->front());
}

std::optional<std::string> HookInput::session_id() const {
  auto id = text("session_id");
  // Fails on a failed read, a missing or null key, or a value rejected by validate_session_id.
  if (!id || !*id || !validate_session_id(**id)) return std::nullopt;
  return std::move(*id);
}

bool HookInput::is_agent_session() const {
  auto values = texts({"agent_type", "agent_id"});
  // True only when the read succeeds and at least one of the two keys holds text.
  return values && ((*values)[0] || (*values)[1]);
}

HookInput read_hook_input() {
  platform::BoundedInput input =
      platform::read_standard_input_bounded(HOOK_INPUT_MAX_BYTES, platform::scaled_deadline(HOOK_INPUT_TIMEOUT));
  // An input over the cap or cut off by the deadline is treated as empty, never as a partial JSON.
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

// A control character that the block writes as a reference: every one but
// the line feed and the tab, so that no sender decides which bytes reach
// the session's context, or whatever shows it.
bool is_block_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
}

// Hands `text` with "&", "<" and ">" replaced by their entities and control
// characters (C1 ones too) by references to `out`, runs of other characters
// whole.
template <class Out>
void xml_escape_to(std::string_view text, Out&& out) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // Most bytes stay: one look each.
    if (u >= 0x20 && u != 0x7f && u != 0xC2 && c != '&' && c != '<' && c != '>') continue;
    std::string_view replaced = xml_entity(c);
    std::string reference;
    std::size_t width = 1;
    if (replaced.empty()) {
      if (is_block_control(c)) {
        reference = control_reference(c);
      } else if (const auto c1 = c1_control_at(text, i)) {
        reference = character_reference(*c1);
        width = 2;
      } else {
        continue;  // a line feed, a tab, or a character of U+00A0..U+00BF
      }
      replaced = reference;
    }
    // Flushes the untouched run before the replacement, so `out` may receive empty pieces.
    // Example: "a<b" yields "a", "&lt;", then "b" after the loop.
    out(text.substr(plain, i - plain));
    out(replaced);
    i += width - 1;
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
  // The notice test comes first, so a notice from a "-psyche" sender is still "info".
  if (is_informational(body)) return "info";
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

namespace {

constexpr std::string_view BLOCK_OPEN = "<kiv_messages>\n";
constexpr std::string_view BLOCK_CLOSE = "</kiv_messages>\n\n";
constexpr std::string_view WAITING_HEAD = "[KIV SYSTEM] ";
constexpr std::string_view WAITING_ONE = " more kiv message waits";
constexpr std::string_view WAITING_MORE = " more kiv messages wait";
constexpr std::string_view WAITING_LATER = ": it comes in a later block.";
constexpr std::string_view WAITING_LATER_MORE = ": they come in a later block.";
constexpr std::string_view WAITING_ON_STREAM = ": it comes in a later block or on your kiv listener's stream.";
constexpr std::string_view WAITING_ON_STREAM_MORE =
    ": they come in a later block or on your kiv listener's stream.";

// What follows the lines at most: the closing tag, the longer banner, and
// the line of messages waiting with the longest count.
constexpr std::size_t FOOTER_MAX_BYTES = BLOCK_CLOSE.size() + std::max(HIGH_BANNER.size(), INFO_BANNER.size()) + 1 +
                                         WAITING_HEAD.size() + 20 + WAITING_MORE.size() + WAITING_ON_STREAM_MORE.size();
// The room of the lines of messages and of names.
constexpr std::size_t LINES_MAX_BYTES = KIV_MESSAGES_MAX_BYTES - BLOCK_OPEN.size() - FOOTER_MAX_BYTES;
// Keeps the room for message lines above 9000 bytes if the banners or waiting texts grow.
static_assert(LINES_MAX_BYTES > 9000);

std::size_t xml_escaped_size(std::string_view text) {
  std::size_t size = 0;
  xml_escape_to(text, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

void append_xml_escaped(std::string& out, std::string_view text) {
  xml_escape_to(text, [&out](std::string_view piece) { out.append(piece); });
}

constexpr std::string_view MESSAGE_FROM = "<kiv_message from=\"";
constexpr std::string_view MESSAGE_PRIORITY = "\" priority=\"";
constexpr std::string_view MESSAGE_BODY = "\">";
constexpr std::string_view MESSAGE_END = "</kiv_message>\n";

// Counts exactly the bytes add appends for the line; priority is one of the fixed words and is not
// escaped.
std::size_t message_line_size(std::string_view from, std::string_view priority, std::string_view body) {
  return MESSAGE_FROM.size() + xml_escaped_size(from) + MESSAGE_PRIORITY.size() + priority.size() +
         MESSAGE_BODY.size() + xml_escaped_size(body) + MESSAGE_END.size();
}

}  // namespace

bool fits_kiv_messages_block(std::string_view from, std::string_view body) {
  return message_line_size(from, classify_priority(from, body), body) <= LINES_MAX_BYTES;
}

// text_ starts with the opening tag, so text_.size() - BLOCK_OPEN.size() is always the size of the
// lines added so far.
KivMessagesBuilder::KivMessagesBuilder(LongMessageRoad road) : road_(std::move(road)), text_(BLOCK_OPEN) {}

void KivMessagesBuilder::note_priority(std::string_view priority) {
  any_high_ = any_high_ || priority == "high";
  any_info_ = any_info_ || priority == "info";
}

KivMessagesBuilder::Added KivMessagesBuilder::add(std::string_view from, std::string_view body) {
  const std::string_view priority = classify_priority(from, body);
  const std::size_t size = message_line_size(from, priority, body);
  // A message too long for any block is rejected before the room check and is not counted as
  // waiting; the caller decides whether to name it.
  if (size > LINES_MAX_BYTES) return Added::TooLong;
  // A message that waits does not stop later ones: a shorter message added after it can still be
  // shown.
  if (text_.size() - BLOCK_OPEN.size() + size > LINES_MAX_BYTES) {
    ++waiting_;
    return Added::Waits;
  }
  // Priority is noted only for lines that go in, so the banner reflects only what the block shows
  // or names.
  note_priority(priority);
  text_.append(MESSAGE_FROM);
  append_xml_escaped(text_, from);
  text_.append(MESSAGE_PRIORITY).append(priority).append(MESSAGE_BODY);
  append_xml_escaped(text_, body);
  text_.append(MESSAGE_END);
  ++lines_;
  return Added::Shown;
}

bool KivMessagesBuilder::name_too_long(std::string_view from, std::string_view body) {
  const std::string_view priority = classify_priority(from, body);
  std::string line = "<kiv_message_long from=\"";
  append_xml_escaped(line, from);
  // The size given is the raw body length, not its escaped length.
  line.append(MESSAGE_PRIORITY).append(priority).append("\" bytes=\"").append(std::to_string(body.size()));
  line.append("\">Too long for this block: ");
  // An empty poll_command means a listener runs for the perch, so the long message arrives in
  // parts on its stream.
  if (road_.poll_command.empty()) {
    line.append("it comes in parts on your kiv listener's stream.");
  } else {
    line.append("run ");
    append_xml_escaped(line, road_.poll_command);
    line.append(" to see it whole; each run shows the oldest waiting message.");
  }
  line.append("</kiv_message_long>\n");
  if (text_.size() - BLOCK_OPEN.size() + line.size() > LINES_MAX_BYTES) {
    ++waiting_;  // a later block names it
    return false;
  }
  note_priority(priority);
  text_.append(line);
  ++lines_;
  return true;
}

// Rvalue-qualified because it moves text_ out; the builder is not used after this.
std::string KivMessagesBuilder::finish() && {
  text_.append(BLOCK_CLOSE);
  const std::string_view banner = any_high_ ? HIGH_BANNER : any_info_ ? INFO_BANNER : std::string_view();
  text_.append(banner);
  if (waiting_ > 0) {
    const bool one = waiting_ == 1;
    // The line feed separates the banner from the waiting line only when a banner was written.
    if (!banner.empty()) text_.push_back('\n');
    text_.append(WAITING_HEAD).append(std::to_string(waiting_)).append(one ? WAITING_ONE : WAITING_MORE);
    if (road_.poll_command.empty())
      text_.append(one ? WAITING_ON_STREAM : WAITING_ON_STREAM_MORE);
    else
      text_.append(one ? WAITING_LATER : WAITING_LATER_MORE);
  }
  return std::move(text_);
}

// The result of name_too_long is ignored because a name that does not fit already counts itself as
// waiting.
std::string format_kiv_messages(const std::vector<KivMessage>& messages, const LongMessageRoad& road) {
  KivMessagesBuilder builder(road);
  for (const KivMessage& m : messages)
    if (builder.add(m.from, m.body) == KivMessagesBuilder::Added::TooLong) (void)builder.name_too_long(m.from, m.body);
  return std::move(builder).finish();
}

// ---- Output -------------------------------------------------------------------

std::string hook_specific_output_line(std::string_view event, std::string_view context) {
  json::Json inner = json::Json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(context);
  json::Json outer = json::Json::object();
  outer["hookSpecificOutput"] = std::move(inner);
  // The line feed ends the compact JSON so the output is exactly one line.
  return json::dump_compact(outer) + "\n";
}

bool print_hook_output(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Flushes even when fwrite was short, and reports success only if both the write and the flush
  // succeeded.
  return std::fflush(stdout) == 0 && written;
}

}  // namespace kiv
