#pragma once
// What reaches a Dazeza wrapper is one text, the output of its inner poll.
// These pure functions tell what that text is (an init_signoff envelope, a
// FIRE_ECHO_COMMUNE_NOW control message, a file_drop event, a pulse wake)
// and turn an `<EVENT ...>` envelope into the prompt the Dazeza is given.
// None touches a file, a process or the wrapper log; only the prompt
// composer writes a line on standard error, when it passes a broken
// envelope through raw.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context/control_messages.hpp"

namespace kiv::wrapper {

// The raw `<EVENT type="init_signoff"` opener anywhere in the text, in any
// letter case; its escaped form inside another envelope's body is no match.
bool is_init_signoff_envelope(std::string_view message);

// The raw `<EVENT type="file_drop"` opener anywhere in the text, in any
// letter case: the text is meant as a file drop, whether or not it parses.
bool has_file_drop_opener(std::string_view message);

struct FireEchoCommuneNow {
  std::string prior_session;  // as written
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireEchoCommuneNow&) const = default;
};

// The three fields of the control message after the first
// "fire_echo_commune_now" (any case), read up to the next '<'; absent when
// any is missing or holds a value it may not.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message);

struct FileDropEvent {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // decoded, forward slashes
  bool operator==(const FileDropEvent&) const = default;
};

// The first file_drop event of the text, when its kind is "commune" or
// "signoff" and its path names "<...>/.claude/<...>-<kind>.md".
std::optional<FileDropEvent> parse_file_drop_event(std::string_view message);

// The value after the first `<key>="` anywhere in the header, up to the next
// double quote, entities decoded; absent when missing, unclosed or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

using EventAttrs = std::map<std::string, std::string, std::less<>>;

// The double-quoted attributes of an opening tag (without its '>'), decoded;
// a later value of a name replaces the earlier. Reading stops at the first
// attribute that is not `name="value"`, keeping what came before.
EventAttrs parse_event_attrs(std::string_view opening_tag);

// The natural-language prompt for an `<EVENT ...>` envelope: its type,
// timestamp, machine, project, branch and head_sha, then its body decoded
// once. Any other text comes back exactly as given; so does a broken
// envelope, with a "[STDIN] malformed envelope, ..." line on standard error.
std::string compose_llm_prompt_from_envelope(std::string_view message);

// A line of the text, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_wake(std::string_view output);

}  // namespace kiv::wrapper
