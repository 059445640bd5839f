#pragma once
// The doctor's checks of the home folder, the exported environment and the
// perch folders in kivery. The three that take `fix` repair what they find
// (a stale `ready`, an orphan folder, a flat duplicate) and say so in the
// row.

#include "base/stop.hpp"
#include "doctor/diag.hpp"

namespace kiv::doctor {

DiagResult check_layout();
DiagResult check_env_vars();
DiagRows check_stale_perches(bool fix);
DiagRows check_orphan_dirs(bool fix);
DiagRows check_offline_perches();
DiagRows check_duplicate_perches(bool fix);
DiagRows check_orphan_psyches();
DiagResult check_orphan_workers();

}  // namespace kiv::doctor
