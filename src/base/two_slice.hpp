#pragma once
// A context text's two slices: the `<live-context>` part that goes to the
// agent and the `<project-context>` part that goes to the project.

#include <optional>
#include <string>

namespace kiv {

struct TwoSlice {
  std::optional<std::string> live{};
  std::optional<std::string> project{};
};

// The body of the first `<tag>...</tag>` element, trimmed of Unicode white
// space; absent when the opener or a closer after it is missing.
std::optional<std::string> extract_tag(const std::string& text, const std::string& tag);

// The `<live-context>` and `<project-context>` slices; a text with neither
// element is taken whole (trimmed) as the live slice.
TwoSlice parse_two_slice(const std::string& payload);

}  // namespace kiv
