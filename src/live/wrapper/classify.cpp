/*
 * Classifies the wrapper's inbound text and rewrites envelopes into prompts, all by string search.
 * The detectors search a lowercased copy for fixed openers, then read offsets found there back out
 * of the original text. parse_file_drop_event bounds its search by the first lowercase closer
 * after the opener. compose_llm_prompt_from_envelope needs an exact-case `<EVENT` and takes the
 * last `</EVENT>`. Attribute values pass through decode_entities; only parse_event_attrs also
 * decodes the apostrophe. The sole side effect is the standard-error line of
 * pass_through_malformed.
 */
#include "live/wrapper/classify.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/event_escape.hpp"
#include "base/text.hpp"

namespace kiv::wrapper {
namespace {

constexpr std::string_view INIT_SIGNOFF_OPENER = "<event type=\"init_signoff\"";
constexpr std::string_view FIRE_TOKEN = "fire_echo_commune_now";
constexpr std::string_view FILE_DROP_OPENER = "<event type=\"file_drop\"";
constexpr std::string_view LOWER_CLOSER = "</event>";
constexpr std::string_view CLOSER = "</EVENT>";
constexpr std::string_view PULSE_WORD = "PULSE_TRIGGER";

// Matches the six ASCII whitespace characters; a byte outside ASCII is never space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "&amp;" last, so that "&amp;lt;" comes out as "&lt;".
std::string decode_entities(std::string_view value, bool with_apos) {
  std::string out = replace_all(value, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  if (with_apos) out = replace_all(out, "&apos;", "'");
  return replace_all(out, "&amp;", "&");
}

// Looks the name up without building a std::string, through the map's transparent comparator.
std::string_view attr_or(const EventAttrs& attrs, std::string_view name, std::string_view fallback) {
  auto it = attrs.find(name);
  return it == attrs.end() ? fallback : std::string_view(it->second);
}

std::string pass_through_malformed(std::string_view message, std::string_view why) {
  const std::string line = fmt::format("[STDIN] malformed envelope, passing through raw ({})\n", why);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // The caller gets the message unchanged, so a broken envelope is still handed on as plain text.
  return std::string(message);
}

}  // namespace

bool is_init_signoff_envelope(std::string_view message) {
  return ascii_lower(message).find(INIT_SIGNOFF_OPENER) != std::string::npos;
}

bool has_file_drop_opener(std::string_view message) {
  return ascii_lower(message).find(FILE_DROP_OPENER) != std::string::npos;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message) {
  const auto at = ascii_lower(message).find(FIRE_TOKEN);
  if (at == std::string::npos) return std::nullopt;
  // The offset found in the lowered copy indexes the original text, so values keep their case.
  std::string_view payload = message.substr(at + FIRE_TOKEN.size());
  // Cutting at the first '<' drops any closing tag. Example: "fire_echo_commune_now source=clear
  // forward_to_self=true prior_session=U</EVENT>" yields three tokens, which may come in any
  // order.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> prior, source;
  std::optional<bool> forward;
  size_t pos = 0;
  while (pos < payload.size()) {
    while (pos < payload.size() && is_space(payload[pos])) ++pos;
    size_t end = pos;
    while (end < payload.size() && !is_space(payload[end])) ++end;
    const std::string_view token = payload.substr(pos, end - pos);
    pos = end;
    const auto eq = token.find('=');
    // Words without '=' are skipped and unknown keys are ignored. A key given twice keeps its last
    // valid value, but any invalid value rejects the whole message.
    if (token.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
    if (key == "prior_session") {
      if (!is_uuid_shape(value)) return std::nullopt;
      prior = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  if (!prior || !forward || !source) return std::nullopt;
  return FireEchoCommuneNow{std::move(*prior), *forward, std::move(*source)};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  const std::string opener = std::string(key) + "=\"";
  const auto at = header.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + opener.size();
  const auto end = header.find('"', start);
  // An empty value (`key=""`) counts as missing, so a file_drop with an empty kind or path is
  // rejected.
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return decode_entities(header.substr(start, end - start), false);
}

std::optional<FileDropEvent> parse_file_drop_event(std::string_view message) {
  const std::string lower = ascii_lower(message);
  const auto open = lower.find(FILE_DROP_OPENER);
  if (open == std::string::npos) return std::nullopt;
  const auto close = lower.find(LOWER_CLOSER, open);
  if (close == std::string::npos) return std::nullopt;
  // The slice runs from the opener to the first closer, the event's body included.
  const std::string_view header = message.substr(open, close - open);
  auto kind = extract_attr_value(header, "kind");
  if (!kind) return std::nullopt;
  auto path = extract_attr_value(header, "path");
  if (!path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  // Example: kind "signoff" with path "/work/.claude/x-signoff.md" passes; the same path with kind
  // "commune" fails the suffix test.
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDropEvent{std::move(*kind), std::move(*path)};
}

EventAttrs parse_event_attrs(std::string_view tag) {
  EventAttrs attrs;
  size_t pos = 0;
  while (pos < tag.size() && !is_space(tag[pos])) ++pos;
  if (pos == tag.size()) return attrs;
  ++pos;
  for (;;) {
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    if (pos == tag.size()) break;
    const size_t name_start = pos;
    while (pos < tag.size() && tag[pos] != '=' && !is_space(tag[pos])) ++pos;
    if (pos == tag.size() || tag[pos] != '=') break;
    const std::string_view name = tag.substr(name_start, pos - name_start);
    ++pos;
    if (pos == tag.size() || tag[pos] != '"') break;
    ++pos;
    const auto end = tag.find('"', pos);
    if (end == std::string_view::npos) break;
    // Unlike extract_attr_value, an empty value is kept here, and &apos; is decoded too.
    attrs.insert_or_assign(std::string(name), decode_entities(tag.substr(pos, end - pos), true));
    pos = end + 1;
  }
  return attrs;
}

std::string compose_llm_prompt_from_envelope(std::string_view message) {
  const auto lead = message.find_first_not_of(" \t\n\r\f\v");
  const std::string_view rest = lead == std::string_view::npos ? std::string_view() : message.substr(lead);
  if (!rest.starts_with("<EVENT")) return std::string(message);
  const auto opener_end = rest.find('>');
  if (opener_end == std::string_view::npos) return pass_through_malformed(message, "no opening-tag '>'");
  // The last closer is taken, so an envelope quoted inside the body stays part of the body.
  const auto closer = rest.rfind(CLOSER);
  if (closer == std::string_view::npos) return pass_through_malformed(message, "no </EVENT> closer");
  // Rejects text whose only closer lies within the opening tag, where no body could sit between
  // them.
  if (closer < opener_end + 1) return pass_through_malformed(message, "closer before opener-end");

  const EventAttrs attrs = parse_event_attrs(rest.substr(0, opener_end));
  const std::string body = event_body_unescape(rest.substr(opener_end + 1, closer - opener_end - 1));
  return fmt::format("Inbound {} envelope at {}:\n  machine: {}\n  project: {}\n  branch: {}\n  head_sha: {}\n\n{}",
                     attr_or(attrs, "type", "EVENT"), attr_or(attrs, "timestamp", "(no timestamp)"),
                     attr_or(attrs, "machine", "(unknown)"), attr_or(attrs, "project", "(unknown)"),
                     attr_or(attrs, "branch", "(unknown)"), attr_or(attrs, "head_sha", "(unknown)"), body);
}

bool is_pulse_wake(std::string_view output) {
  size_t pos = 0;
  // `<=` lets a final line without a newline be checked. Empty text checks one empty line and
  // returns false.
  while (pos <= output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    if (trim(output.substr(pos, end - pos)).starts_with(PULSE_WORD)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace kiv::wrapper
