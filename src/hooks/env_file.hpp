#pragma once
// The lines the session-start hook appends to Claude Code's environment file
// (CLAUDE_ENV_FILE), which Claude Code sources as shell: `KIV` and `LIVE`,
// the program the session's commands call, and `KIV_SESSION_ID`. A value
// goes between double quotes unescaped, so only a value the shell takes
// literally there is ever written.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Holds none of '"', '$', '`', '\' nor a control character: between double
// quotes the shell expands none of it.
bool is_safe_env_value(std::string_view value);

// Appends `export KIV="<program>"` and `export LIVE="<program> live"` in one
// write. False when the program file cannot be found or is not safe, when
// CLAUDE_ENV_FILE is unset or empty, or when the file cannot be written.
bool write_env_vars();

// Appends `export KIV_SESSION_ID="<id>"` for a session id the hook input
// made safe (HookInput::session_id); nothing for none.
void write_session_id(const std::optional<std::string>& session_id);

// The value of the last line beginning `export KIV="` that has a closing
// double quote; a carriage return before a line feed is dropped.
std::optional<std::string> parse_kiv_from_env_file(std::string_view text);

}  // namespace kiv
