#pragma once
// The mirror of `KIV` and `LIVE` into the `env` object of Claude Code's user
// settings (`.claude/settings.json` in the user's home folder), a step of the
// session-start hook after the version trampoline: the commands Claude Code
// runs see the program of the session's environment file there too.

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace kiv {

// The settings with `env` holding `KIV` and `LIVE`, every other key kept in
// its place: absent when `current` is no object or already holds both
// values. A missing `env` goes last; one that is no object is replaced in
// its place; within an existing one, missing keys go to its end.
std::optional<json::Json> compute_settings_update(const json::Json& current, std::string_view kiv,
                                                  std::string_view live);

// The step: the value of the environment file's last `KIV` line mirrored,
// said on standard error; the file rewritten only when a value differs.
void sync_settings_json();

}  // namespace kiv
