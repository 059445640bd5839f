#pragma once
// The home folder and its tree. Creators (qor_home and the *_dir folders)
// make their folder when nothing is there; composers only join, making at
// most the folder of the creator they start from. A folder that cannot be
// made, or an environment that names no home, is a Stop.
//
// Nothing is cached: every call reads the environment and the disk afresh, so
// a change of QOR_HOME shows at the next call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/stop.hpp"

namespace kiv {

namespace fs = std::filesystem;

using PathResult = Result<fs::path, Stop>;

// `base` joined with `name`, or its stop.
inline PathResult joined(PathResult base, const fs::path& name) {
  if (!base) return base;
  return *base / name;
}

// QOR_HOME, else the platform default; created with its parents when missing.
PathResult qor_home();
// LOCALAPPDATA/qor, USERPROFILE/AppData/Local/qor, XDG_DATA_HOME/qor or
// HOME/.local/share/qor, the first whose variable is usable (the last two
// only when absolute). Composes only.
PathResult platform_default_qor_home();

// Takes away every permission of group and others in the home folder's
// tree: what an older version, a child (git) or the user made wider. It
// walks every entry, so a long-running process runs it once, at its start;
// files this program creates are private from the start. Does nothing when
// the home folder cannot be had.
void narrow_home_permissions();

// Sub-folders of the home folder, created when missing.
PathResult kivery_dir();
PathResult psyche_dir();  // psyches/tracked
PathResult status_dir();
PathResult bin_dir();
PathResult pulse_dir();
PathResult logs_dir();  // logs_latest: the logs of the program's background processes

// Composers: they create at most the folder of the creator they start from.
PathResult tracked_root();
PathResult seed_path();
PathResult agent_worktree_path(const IdName& agent_id);
PathResult project_worktree_path(std::string_view project_name);
PathResult tracked_agent_info_path(const IdName& agent_id);
PathResult echo_input_path(std::int64_t epoch);
PathResult sync_settings_path();
PathResult last_seen_version_path();

std::string agent_branch(const IdName& agent_id);           // "a-<id>"
std::string project_branch(std::string_view project_name);  // "p-<name>"

// Claude Code's projects folder: CLAUDE_CONFIG_DIR/projects, else the
// profile's or (an absolute) HOME's .claude/projects. Composes only.
PathResult claude_projects_root();
// One folder-name segment standing for a project path: every character but
// ASCII letters, digits and '-' becomes '-'.
std::string encode_project_path(const fs::path& path);

}  // namespace kiv
