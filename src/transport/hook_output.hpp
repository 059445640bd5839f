#pragma once
// What the Claude Code hook handlers read and print: the hook input on
// standard input, the `kiv_messages` block of pending messages, the
// `hookSpecificOutput` line, and the tests on message bodies that decide
// whether a hook or a listener shows a message at all.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kiv {

// ---- Hook input ---------------------------------------------------------------

// The most of the hook input that is kept; a longer input counts as empty.
inline constexpr std::size_t HOOK_INPUT_MAX_BYTES = std::size_t{1} << 20;
// How long a hook waits for the end of its input.
inline constexpr std::chrono::milliseconds HOOK_INPUT_TIMEOUT{2000};

// The JSON object Claude Code hands a hook, parsed once with repeated keys
// kept, so that each step can read its own keys by the one rule: a step's
// read fails, and the step acts as for an empty input, when the input is not
// one JSON object, or when a key it reads stands twice or holds anything but
// text or null. A missing or null key is absent.
class HookInput {
 public:
  HookInput() = default;
  // An input that is not UTF-8 counts as empty.
  static HookInput from_text(std::string text);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The values of `keys`, in their order; absent when the read fails.
  std::optional<std::vector<std::optional<std::string>>> texts(std::initializer_list<std::string_view> keys) const;
  // One key's value under the same rule: absent when the read fails.
  std::optional<std::optional<std::string>> text(std::string_view key) const;

  // `session_id` when it is usable as a file name, an environment value and
  // an argument (validate_session_id); absent for every other input.
  std::optional<std::string> session_id() const;

  // The input is an agent's or subagent's session: `agent_type` or
  // `agent_id` holds a text. False for input whose read fails.
  bool is_agent_session() const;

 private:
  std::string text_;
  std::shared_ptr<const json::Json> value_;  // absent unless a JSON object
};

// Standard input read once within HOOK_INPUT_TIMEOUT, at most
// HOOK_INPUT_MAX_BYTES kept (the rest read and dropped); an input over the
// cap, unfinished at the deadline, or not UTF-8 is empty.
HookInput read_hook_input();

// ---- The kiv_messages block -----------------------------------------------------

// A notice that only informs (it holds "[WORKING_PERCH_NOTICE]" anywhere);
// a listener leaves such notices from other perches unprinted.
bool is_informational(std::string_view body);

// "&", "<" and ">" replaced by their entities, and every control character
// but the line feed and the tab (C0, DEL and C1) by a numeric character
// reference; nothing else.
std::string xml_escape(std::string_view text);

// "info" for a notice, "normal" from a sender ending in "-psyche", "high"
// for everything else.
std::string_view classify_priority(std::string_view from, std::string_view body);

// The longest block, everything in it: a message it cannot hold whole is
// never cut, it waits for a later block.
inline constexpr std::size_t KIV_MESSAGES_MAX_BYTES = 9500;

struct KivMessage {
  std::string from;
  std::string body;
};

// How a message too long for any block reaches the session.
struct LongMessageRoad {
  // The command that prints it whole (`poll` of the perch, which prints the
  // oldest waiting message each time it runs); empty when a listener runs
  // for the perch, on whose stream it comes in parts.
  std::string poll_command;
};

// Whether a block could hold the message whole, were it alone in it.
bool fits_kiv_messages_block(std::string_view from, std::string_view body);

// The block built one message at a time, in delivery order. Only what shows
// is kept: a message is measured before anything of it is copied, so a long
// one costs the block nothing.
class KivMessagesBuilder {
 public:
  explicit KivMessagesBuilder(LongMessageRoad road = {});

  enum class Added {
    Shown,    // its whole line is in the block
    Waits,    // it does not fit in what is left: a later block shows it
    TooLong,  // no block can hold it (fits_kiv_messages_block)
  };
  // The next message; nothing of it is kept once added.
  Added add(std::string_view from, std::string_view body);
  // Names a message that no block can hold by one short line (its sender,
  // priority and size, and how it comes) in place of its text; false when
  // that line no longer fits: the message then waits, to be named by a
  // later block.
  bool name_too_long(std::string_view from, std::string_view body);
  // Whether the block has anything to show: a message, or a name.
  bool empty() const { return lines_ == 0; }
  // The block: its lines, the closing tag, the banner of the highest class
  // shown or named, and when messages wait for a later block, a line that
  // says how many.
  std::string finish() &&;

 private:
  void note_priority(std::string_view priority);

  LongMessageRoad road_;
  std::string text_;
  std::size_t lines_ = 0;
  std::size_t waiting_ = 0;
  bool any_high_ = false;
  bool any_info_ = false;
};

// The block of the messages, in delivery order, as KivMessagesBuilder
// builds it with every message added and every one too long named.
std::string format_kiv_messages(const std::vector<KivMessage>& messages, const LongMessageRoad& road = {});

// ---- Output -------------------------------------------------------------------

// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<context>}}
// and a line feed: one compact JSON line.
std::string hook_specific_output_line(std::string_view event, std::string_view context);

// The hook's output written whole to standard output and flushed; false when
// any of it was not.
bool print_hook_output(std::string_view text);

}  // namespace kiv
