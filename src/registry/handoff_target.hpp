#pragma once
// Whether a newer program file of this plugin is installed, so that a running
// listener or wrapper hands itself over to it, and the environment variables
// through which the processes of such a handoff recognise each other. The
// names of these variables are contracts between program versions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kiv {

// In the environment of a wrapper started by a wrapper's handoff: "1".
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "QOR_WRAPPER_HANDOFF";
// In the environment of the wrapper's inner poll: "1"; that poll leaves a
// pending handoff to the wrapper.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";
// Present in a listener started by a listener's handoff.
inline constexpr std::string_view HANDOFF_CHILD_ENV = "KIV_HANDOFF_CHILD";
// Present in a session started after the session-start hook's version
// trampoline.
inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "QOR_TRAMPOLINE_GUARD";

// Exit status of a poll that leaves a pending program-file handoff to the
// Dazeza wrapper; standard error then carries "HANDOFF_DEFER:<id>". The
// wrapper tells it from a usage error (also status 2) by the tag, which the
// entry point therefore never lets a usage error print.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
inline constexpr std::string_view HANDOFF_DEFER_TAG = "HANDOFF_DEFER:";

// The `installPath` of this plugin's first install record in Claude Code's
// installed-plugins document; absent when any step of the way is missing or
// of the wrong kind.
std::optional<std::string> extract_install_path(const json::Json& installed_plugins);

// The two paths name the same file: equal as paths, or both existing and
// equal once resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Two environment variable names denote the same variable (case matters on
// POSIX systems, not on Windows).
bool env_key_eq(std::string_view a, std::string_view b);

// The program file that the program file `self` hands over to when Claude
// Code lists `install_folder` as this plugin's: the file of `self`'s name in
// the listed version's folder beside `self`'s own folder (a plugin run in
// place from a marketplace folder), else in `install_folder` itself. Absent
// when neither exists, when it is `self`, when `install_folder` is relative,
// or when it is named by a version no newer than this program's own.
std::optional<std::filesystem::path> handoff_target_for(const std::filesystem::path& self,
                                                        const std::filesystem::path& install_folder);

// handoff_target_for the running program and the install folder of Claude
// Code's installed-plugins list. Absent on every failure; reads only, prints
// nothing.
std::optional<std::filesystem::path> handoff_available();

}  // namespace kiv
