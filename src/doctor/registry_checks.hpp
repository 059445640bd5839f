#pragma once
// The doctor's checks of what other processes leave behind: the address
// registry, the Dazeza wrappers' pid files and the perch spools.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "doctor/diag.hpp"
#include "doctor/quarantine.hpp"

namespace kiv::doctor {

inline constexpr std::chrono::milliseconds REGISTRY_PROBE_TIMEOUT{200};
inline constexpr std::int64_t SPOOL_WARN_MESSAGES = 100;
inline constexpr std::int64_t SPOOL_WARN_BODY_BYTES = 512000;

// One row, "registry". With `fix`, the rows of dead processes go, and a
// registry that does not open is quarantined (it holds only addresses,
// which listeners register afresh).
DiagResult check_registry(bool fix);
// One row per pid file of a dead wrapper (removed with `fix`), else one
// summary row; none when the status folder cannot be listed.
DiagRows check_pid_files(bool fix);
// One row per spool over its limits, unreadable or damaged (see below),
// else one summary row. Looks at each spool where it lies and changes none
// without `fix`.
DiagRows check_spool_capacity(bool fix);

// The row "spool:<id>" of a spool that does not read, or that SQLite's
// quick check finds damaged; none for a sound spool or none at all. With
// `fix` the spool goes to quarantine, unless it is damaged and still holds
// pending rows that read: those stay where they are, for the user to take
// out.
std::optional<DiagResult> unsound_spool_row(std::string_view id, const std::filesystem::path& perch,
                                            const SpoolLook& look, bool fix);

}  // namespace kiv::doctor
