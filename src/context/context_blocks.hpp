#pragma once
// What a Self's stored context says right now, and which project the Self
// stands in, answered from the Self's stored data rather than from where the
// asking process runs (a wrapper's child runs in the psyche folder). Neither
// ever names the psyche folder itself ("tracked") as a project.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/id_validate.hpp"
#include "store/stamp.hpp"

namespace kiv {

inline constexpr std::string_view CURRENT_LIVE_HEADER = "CURRENT_LIVE_CONTEXT:\n";
inline constexpr std::string_view CURRENT_PROJECT_HEADER_OPEN = "\n\nCURRENT_PROJECT_CONTEXT (name=";
inline constexpr std::string_view NO_LIVE_CONTEXT_YET = "(none \u2014 first commune)";
inline constexpr std::string_view NO_PROJECT_CONTEXT_YET = "(none \u2014 first commune in project)";

// "CURRENT_LIVE_CONTEXT:\n" and the stored live slice (without its marker
// line), then, when a project can be named for the Self, "\n\n
// CURRENT_PROJECT_CONTEXT (name=<p>):\n" and the Self's stored slice of it.
// A slice that cannot be read stands as its fallback literal. Writes
// nothing.
std::string build_current_context_blocks(const AgentId& self_id);

// A fresh stamp of the current folder whose project is the Self's: from its
// perch record's cwd, else its record's legacy "project" key, else the
// stamp's own (emptied when it names the psyche folder).
Stamp resolve_self_project_stamp(const AgentId& self_id);

// The legacy "project" and "cwd" keys of the Self's flat perch record, each
// present only when it is a JSON string; absent when the record cannot be
// read as JSON.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> read_legacy_perch_project(
    const AgentId& self_id);

}  // namespace kiv
