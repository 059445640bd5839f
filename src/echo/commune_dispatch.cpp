/*
 * Builds echo_commune event envelopes, sends them through the caller's delivery callbacks, and
 * turns stored context blocks into a [COMMUNE] body. dispatch_commune_markers composes each
 * envelope with compose_echo_commune and hands it to to_psyche and, optionally, to to_self.
 * snapshot_two_slice_body and two_slice_effectively_empty let the caller give the Self its stored
 * context in place of a summary that came back empty.
 */
#include "echo/commune_dispatch.hpp"

#include <fmt/format.h>

#include "base/event_escape.hpp"
#include "base/text.hpp"
#include "base/two_slice.hpp"
#include "context/context_blocks.hpp"

namespace kiv {
namespace {

// A slice is blank when it is absent or when nothing but Unicode whitespace remains after
// trimming.
bool blank(const std::optional<std::string>& slice) { return !slice || trim_unicode(*slice).empty(); }

}  // namespace

std::string compose_echo_commune(std::string_view from, std::string_view timestamp, const Stamp& stamp,
                                 std::string_view note, std::string_view body) {
  return fmt::format("<EVENT type=\"echo_commune\" from=\"{}\" timestamp=\"{}\"{} note=\"{}\">{}</EVENT>",
                     line_attr_escape(from), line_attr_escape(timestamp), event_attrs(stamp),
                     line_attr_escape(note), event_body_escape(body));
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& markers, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self, const CommuneDeliveries& deliveries) {
  // Every envelope, to either target, carries this same sender.
  const std::string sender = fmt::format("{}-psyche", self_id);
  for (const std::string& marker : markers) {
    // Only a marker with nothing at all in it is "nothing significant";
    // one of blanks is passed on like any other.
    if (marker.empty()) continue;
    // Built once per marker and reused for the Self unless an override body is given. The override
    // gets a freshly composed envelope with identical attributes.
    const std::string envelope = compose_echo_commune(sender, timestamp, stamp, ECHO_COMMUNE_NOTE, marker);
    deliveries.to_psyche(psyche_id, envelope);
    if (!forward_to_self) continue;
    if (auto body = deliveries.self_body_override(marker))
      deliveries.to_self(self_id, sender, compose_echo_commune(sender, timestamp, stamp, ECHO_COMMUNE_NOTE, *body));
    else
      deliveries.to_self(self_id, sender, envelope);
  }
}

bool two_slice_effectively_empty(const std::string& text) {
  const TwoSlice slices = parse_two_slice(text);
  return blank(slices.live) && blank(slices.project);
}

// Text before the project header's opening is live context, and text after the end of that header
// line is project context; with no header, everything is live.
std::optional<std::string> snapshot_two_slice_body(std::string_view blocks) {
  std::string_view rest = blocks;
  if (rest.starts_with(CURRENT_LIVE_HEADER)) rest.remove_prefix(CURRENT_LIVE_HEADER.size());
  std::string_view live = rest;
  std::optional<std::string_view> project;
  if (auto at = rest.find(CURRENT_PROJECT_HEADER_OPEN); at != std::string_view::npos) {
    live = rest.substr(0, at);
    // The rest of the header line is the project's name and "):".
    std::string_view after = rest.substr(at + CURRENT_PROJECT_HEADER_OPEN.size());
    const size_t line_end = after.find('\n');
    // A header without a line end gives an empty project part, which still produces an empty
    // project-context element.
    project = line_end == std::string_view::npos ? std::string_view() : after.substr(line_end + 1);
  }
  live = trim_unicode(live);
  // Blank live context means no snapshot at all, even when there is project context.
  if (live.empty()) return std::nullopt;
  if (!project) return fmt::format("[COMMUNE]\n<live-context>\n{}\n</live-context>\n[/COMMUNE]", live);
  return fmt::format(
      "[COMMUNE]\n<live-context>\n{}\n</live-context>\n<project-context>\n{}\n</project-context>\n[/COMMUNE]", live,
      trim_unicode(*project));
}

}  // namespace kiv
