#pragma once
// The home folder and its tree, the files of a perch folder with the online
// test, and the atomic writer through which every shared file is rewritten.
//
// Nothing is cached: every call reads the environment and the disk afresh, so
// a change of QOR_HOME or of a perch's files shows at the next call. The
// folder creators stop the program when their folder cannot be made, since
// nothing works without it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

namespace fs = std::filesystem;

// ---- Home folder and tree -------------------------------------------------

// QOR_HOME, else the platform default; created with its parents when missing.
fs::path qor_home();
// LOCALAPPDATA/qor, USERPROFILE/AppData/Local/qor, XDG_DATA_HOME/qor or
// HOME/.local/share/qor, the first whose variable is usable (the last two
// only when absolute). Composes only.
fs::path platform_default_qor_home();

// Sub-folders of the home folder, created when missing.
fs::path kivery_dir();
fs::path psyche_dir();  // psyches/tracked
fs::path status_dir();
fs::path bin_dir();
fs::path pulse_dir();

// Composers: they create at most the folder of the creator they start from.
fs::path tracked_root();
fs::path seed_path();
fs::path agent_worktree_path(std::string_view agent_id);
fs::path project_worktree_path(std::string_view project_name);
fs::path tracked_agent_info_path(std::string_view agent_id);
fs::path echo_input_path(std::int64_t epoch);
fs::path sync_settings_path();
fs::path last_seen_version_path();

std::string agent_branch(std::string_view agent_id);        // "a-<id>"
std::string project_branch(std::string_view project_name);  // "p-<name>"

// Claude Code's projects folder: CLAUDE_CONFIG_DIR/projects, else the
// profile's or (an absolute) HOME's .claude/projects. Composes only.
fs::path claude_projects_root();
// One folder-name segment standing for a project path: every character but
// ASCII letters, digits and '-' becomes '-'.
std::string encode_project_path(const fs::path& path);

// ---- Perch folder files ---------------------------------------------------

// The id-based forms always mean the flat folder kivery/<id>; nested perches
// are reached through perch_path::resolve and the _at forms.
fs::path perch_dir(std::string_view id);
fs::path nested_perch_dir(std::string_view parent_id, std::string_view child_id);
fs::path info_file_at(const fs::path& perch_folder);
fs::path ready_file_at(const fs::path& perch_folder);
fs::path inbox_dir_at(const fs::path& perch_folder);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path inbox_dir(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);

// Online: `ready` exists, info.json reads as a perch record, and its pid is a
// live process or a text ("BUSY" included).
bool is_perch_online_at(const fs::path& perch_folder);
bool is_perch_online(std::string_view id);
// The Dazeza wrapper of the Self runs, by its pid file in the status folder.
bool is_wrapper_alive(std::string_view self_id);
// "<prefix>-w<digits>", judged by the last "-w".
bool is_worker_perch(std::string_view id);
bool is_psyche_perch_path(const fs::path& folder);
bool is_worker_perch_path(const fs::path& folder);

// The commune cursor; failures are dropped, no folder is created.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
void write_last_commune_epoch_now(std::string_view id);
// Soft stop: removes the markers and inbox message files, keeps the record
// and the spool.
void reset_perch_markers(const fs::path& perch_folder, std::string_view id);

// ---- Atomic writes and context files --------------------------------------

inline constexpr std::string_view PRECEDENCE_MARKER_PREFIX = "<!-- qor:source=";
inline constexpr std::int64_t ROUTE_GUARD_WINDOW_SECS = 60;

// Writes `text` to a temporary file of its own beside `path` (created
// exclusively, its name ending in ".tmp") and renames it over `path`, so a
// reader sees the old or the new text and concurrent writers never mix. The
// temporary file is removed when the write fails.
Result<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text);

// Backslashes to "/", a leading verbatim prefix "//?/" removed.
std::string to_forward_slash(std::string_view path);

// A context file without its precedence marker line (after closed front
// matter, else on line 1). A read error keeps its kind (not-found, ...).
Result<std::string, std::error_code> read_context_body_stripped(const fs::path& path);

// .planning/config.json "route_guard_window_secs" of the current folder, else 60.
std::int64_t read_route_guard_window_secs();

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_epoch_secs();
// "<nanoseconds since the epoch>-<pid>".
std::string fallback_session_id();

}  // namespace kiv
