#pragma once
// Project names: the git root's folder name, the `origin` remote's
// repository name, or, outside git, the folder's own name. A name becomes a
// folder and a branch of the tracked store, so only names made of ASCII
// letters, digits, '_' and '-' are ever given out as project names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"

namespace kiv {

// The repository name at the end of a remote URL ("…/<name>.git" -> name).
std::optional<std::string> parse_remote_basename(std::string_view url);
// The repository name of the folder's `origin` remote (runs git).
std::optional<std::string> git_remote_basename(const std::filesystem::path& folder);
// The final component of the nearest folder upwards holding a ".git" entry.
std::optional<std::string> git_root_basename(const std::filesystem::path& start);

// The current folder's project names: the git root's name, then the origin
// remote's name when it differs; outside git the folder's own name.
std::vector<std::string> derive_current_repo_names();
// The first of those names, asking git for the remote's name only when the
// git root's own name cannot be a project name: for the readers that use the
// first name alone.
std::optional<std::string> first_current_repo_name();
// The one project name of a path; never the tracked store's own folders.
std::optional<std::string> project_name_from_cwd_path(const std::filesystem::path& path);
// The path is the psyche folder or lies below it.
bool is_inside_psyche_dir(const std::filesystem::path& path);
// The project of a Self, from the `cwd` of its perch record.
std::optional<std::string> resolve_self_project_name_via_info_cwd(const AgentId& self_id);

}  // namespace kiv
