#pragma once
// History lists (projects and machines seen) kept as JSON arrays, and the
// project history of a perch's info.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/json.hpp"

namespace kiv {

// Records one sighting of `name` at `now`: bumps the first record of that
// name in place (last_seen, and branch when given) or appends a new record.
bool append_history_entry(json::Json& history, std::string_view name,
                          const std::optional<std::string>& branch, std::string_view now);

// Turns bare-text entries (the older shape) into records with an empty
// branch; a text whose name already has a record is dropped.
void normalize_legacy_strings_to_objects(json::Json& history, std::string_view now);

// Records each name in the project_history of the flat perch <id>; true
// when the file was rewritten. Every project record written carries a
// branch (empty when unknown), so the file keeps reading as a perch record.
bool append_project_history(const IdName& id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);

// A project of that name (of any of those names) is in the project_history
// of the flat perch <id>.
bool perch_has_repo_history(const IdName& id, std::string_view name);
bool perch_has_any_repo_history(const IdName& id, const std::vector<std::string>& names);
// The same for the record in `folder`: a folder found by listing, whose name
// need not be an id.
bool perch_has_repo_history_at(const std::filesystem::path& folder, std::string_view name);
bool perch_has_any_repo_history_at(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace kiv
