#pragma once
// The end of an echo commune: each commune text of the summarizer's answer
// wrapped in an `echo_commune` envelope and delivered to the Dazeza and,
// when asked, to the Self, which gets the stored context instead of a summary
// that came back empty.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/stamp.hpp"

namespace kiv {

inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";

// <EVENT type="echo_commune" from="<from>" timestamp="<timestamp>"<stamp
// attributes> note="<note>"><body></EVENT>, the attribute values and the body
// escaped so that the body can never close the envelope early.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp, const Stamp& stamp,
                                 std::string_view note, std::string_view body);

// How the envelopes leave: handed in, so that the dispatch can be run
// against recorders.
struct CommuneDeliveries {
  std::function<void(std::string_view target, std::string_view body)> to_psyche;
  std::function<void(std::string_view target, std::string_view from, std::string_view body)> to_self;
  // The body the Self gets in place of `marker`, if any.
  std::function<std::optional<std::string>(std::string_view marker)> self_body_override;
};

// For each non-empty marker, in order: its envelope (from "<self_id>-psyche")
// to the Dazeza, then, with `forward_to_self`, to the Self (its override as
// the body when there is one). Looks at no outcome and writes no log line.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& markers, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self, const CommuneDeliveries& deliveries);

// Both slices of the two-slice text absent or blank.
bool two_slice_effectively_empty(const std::string& text);

// The Self's stored context blocks (CURRENT_LIVE_CONTEXT and the optional
// CURRENT_PROJECT_CONTEXT block) as a [COMMUNE] body of two-slice elements;
// absent when the live part is blank.
std::optional<std::string> snapshot_two_slice_body(std::string_view blocks);

}  // namespace kiv
