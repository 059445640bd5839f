#pragma once
// The doctor's checks of the tracked context store: its worktrees with
// their branches and states, orphaned worktree records (pruned with `fix`),
// and the sync state as the sync machinery recorded it.

#include <filesystem>
#include <optional>

#include "doctor/diag.hpp"

namespace kiv::doctor {

DiagRows check_tracked_layout(bool fix);
DiagRows check_sync_status();

// An origin that a sync setup wrote into the seed while the settings still
// say unset: one "sync:partial" row, else none.
std::optional<DiagResult> probe_partial_sync(const std::filesystem::path& seed);

}  // namespace kiv::doctor
