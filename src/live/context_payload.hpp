#pragma once
// The context download payload: a Self's stored context handed back to a
// new Claude Code session as one text. It carries the Dazeza's memory
// format, the stamp of where the stored context was last written beside a
// stamp of where the Self stands now, the drift directive when the same
// project has moved on, the stored live context, the Self's slice of the
// current project, and the drop files the Dazeza has not taken yet.
//
// Beside it the drift suppression marker, which silences the directive for
// one Self and project, and the `live psyche-download` command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "registry/home.hpp"
#include "store/stamp.hpp"

namespace kiv {

// The token of a missing payload; "NO_CONTEXT:" (underscore) is fork's.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

// The directive that has the Self ask the user whether to catch up with a
// project that moved on since its stored context was written (472 bytes).
extern const std::string_view DRIFT_DIRECTIVE;

// A drop file the Dazeza has not taken is read whole up to this size; a
// larger one is left where it is with a warning.
inline constexpr std::size_t MAX_DROP_FILE_BYTES = 16 * 1024 * 1024;

// The payload: memformat block, stored and current stamps, the directive,
// the live body, the project section and the pending sections. Absent when
// none of memformat, live body, project slice or pending section is there.
// Appends each pending drop file to the Self's live_context.md once.
std::optional<std::string> download_payload(const AgentId& self_id);
// The payload without its pulse log, as a session is given it.
std::optional<std::string> download_payload_for_injection(const AgentId& self_id);

// The text before the first line beginning "## Pulse Log (gen", trailing
// white space removed and one line feed added; the text unchanged without.
std::string strip_pulse_log(std::string_view text);

// The stamp in a closed front matter at the top of the file (machine and
// project required; branch, head_sha, head_subject optional).
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& file);
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);
// A value in double quotes without them, "\\" and "\"" unescaped.
std::string unquote_yaml_value(std::string_view value);
// The text after a closed front matter, or the whole text.
std::string_view strip_frontmatter(std::string_view text);

// For each drop file .claude/<self id>-commune.md and -signoff.md in
// `project_folder`: a section "## Pending Commune (written <mtime>)" with
// its text, appended to the Self's live_context.md and then to `payload`,
// unless the file holds that very section already. The drop files stay.
// True when a section was added to the payload.
bool append_pending_sections(std::string& payload, const std::filesystem::path& project_folder, const AgentId& self_id);

// <project folder>/.claude/<self id>-<kind>.md: the Self's drop file of a
// kind ("commune" or "signoff").
std::filesystem::path drop_file_path(const std::filesystem::path& project_folder, const AgentId& self_id,
                                     std::string_view kind);

// When a drop file was written: its modification time as local ISO 8601
// with the offset (the current time when it cannot be read).
std::string drop_file_written_time(const std::filesystem::path& drop);

// <home>/suppressions, made when missing (a failure there is left to the
// caller's write).
PathResult suppressions_dir();
// <suppressions>/<self id>__<project>.marker; absent when the home cannot be
// had.
std::optional<std::filesystem::path> suppression_marker_path(const AgentId& self_id, const IdName& project);
// Whether the marker is there; never for a project name that is not made of
// ASCII letters, digits, '_' and '-'.
bool is_suppressed(const AgentId& self_id, std::string_view project);

// `live psyche-download [SELF_ID]`: the payload on standard output exactly
// (pulse log kept); "NO-CONTEXT:<id> (no stored context)" and exit 1 when
// there is none.
ExitStatus run_live_psyche_download(const cli::LiveCommands::PsycheDownload& command);

}  // namespace kiv
