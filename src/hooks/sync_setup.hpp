#pragma once
// `psyche-sync-setup --disable`: sync stopped by the user, recorded as
// failing with the reason "user-disabled" so that the doctor reports it
// until the set-up is run again.

#include "base/stop.hpp"

namespace kiv {

// Prints the confirmation only once the record is written; a write that
// fails is said on standard error, with exit status 1.
ExitStatus run_sync_disable();

}  // namespace kiv
