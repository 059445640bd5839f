/*
 * Builds a Self's current-context text from its stored live and project slices, and picks the
 * project it stands in. Both work from the Self's perch record first and only then from the
 * process's current folder. The psyche folder name "tracked" found through the current folder is
 * dropped unless that folder is a real project. Only reads are done.
 */
#include "context/context_blocks.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/context_file.hpp"
#include "store/project_names.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PSYCHE_FOLDER_NAME = "tracked";

// A stored slice without its marker line, or absent.
std::optional<std::string> read_slice(const PathResult& folder, const std::string& file) {
  // A folder that could not be resolved and a file that cannot be read both give no slice, so the
  // caller uses its fallback text.
  if (!folder) return std::nullopt;
  auto text = read_context_body_stripped(*folder / file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "tracked" from the current folder names a project only when the current
// folder is not the psyche folder (or below it).
bool current_folder_is_a_project() {
  std::error_code ec;
  // If the current folder cannot be read, the answer is false, so a "tracked" name is dropped.
  fs::path cwd = fs::current_path(ec);
  return !ec && project_name_from_cwd_path(cwd).has_value();
}

std::optional<std::string> blocks_project_name(const AgentId& self_id) {
  // The project named by the record's cwd wins. The repository name of the current folder is used
  // only when the record gives none.
  if (auto project = resolve_self_project_name_via_info_cwd(self_id)) return project;
  auto name = first_current_repo_name();
  if (!name) return std::nullopt;
  if (*name == PSYCHE_FOLDER_NAME && !current_folder_is_a_project()) return std::nullopt;
  return name;
}

Stamp stamp_with_project(std::string project) {
  Stamp s = stamp();
  s.project = std::move(project);
  return s;
}

}  // namespace

std::string build_current_context_blocks(const AgentId& self_id) {
  std::string text(CURRENT_LIVE_HEADER);
  // The live slice comes from the Self's agent worktree. The project slice further down is the
  // file named after the Self's id in the project's worktree.
  std::optional<std::string> live = read_slice(agent_worktree_path(self_id), "live_context.md");
  text += live ? *live : std::string(NO_LIVE_CONTEXT_YET);
  auto project = blocks_project_name(self_id);
  // With no nameable project, the text ends after the live block and has no project header.
  if (!project) return text;
  std::optional<std::string> slice = read_slice(project_worktree_path(*project), self_id.str() + ".md");
  text.append(CURRENT_PROJECT_HEADER_OPEN).append(*project).append("):\n");
  text += slice ? *slice : std::string(NO_PROJECT_CONTEXT_YET);
  return text;
}

Stamp resolve_self_project_stamp(const AgentId& self_id) {
  // The order is: project from the record's cwd, then the legacy "project" key, then the fresh
  // stamp's own project.
  if (auto project = resolve_self_project_name_via_info_cwd(self_id)) return stamp_with_project(std::move(*project));
  if (auto legacy = read_legacy_perch_project(self_id)) {
    auto& [project, cwd] = *legacy;
    if (project && !project->empty()) {
      // A legacy "tracked" stands for the psyche folder unless its cwd is a
      // real project of that name elsewhere.
      const bool accepted = *project != PSYCHE_FOLDER_NAME || !cwd ||
                            project_name_from_cwd_path(platform::path_from_utf8(*cwd)).has_value();
      if (accepted) return stamp_with_project(std::move(*project));
    }
  }
  Stamp s = stamp();
  // The fallback stamp loses a "tracked" project unless the current folder itself is a project,
  // which leaves the project empty.
  if (s.project == PSYCHE_FOLDER_NAME && !current_folder_is_a_project()) s.project.clear();
  return s;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> read_legacy_perch_project(
    const AgentId& self_id) {
  // No folder or no readable JSON record gives no result at all, which differs from a record whose
  // keys are missing.
  auto folder = perch_dir(self_id);
  if (!folder) return std::nullopt;
  auto doc = read_perch_json_at(*folder, {});
  if (!doc) return std::nullopt;
  // A key that is missing or not a JSON string gives an absent member, so values such as numbers
  // or null are not converted.
  auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    const json::Json* value = json::find(*doc, key);
    const std::string* s = value != nullptr ? json::as_string(*value) : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
  };
  return std::make_pair(string_member("project"), string_member("cwd"));
}

}  // namespace kiv
