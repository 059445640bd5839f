#pragma once
// `psyche-sync-setup`: the set-up of sync with the private repository, and
// with `--disable` the stop of sync by the user, recorded as failing with
// the reason "user-disabled" so that the doctor reports it until the set-up
// is run again.

#include "base/stop.hpp"

namespace kiv {

// Says what it found and did on standard output, exit status 0; a failure is
// its one error text on standard error, exit status 1, with the sync record
// as it was. On a set-up already enabled it changes nothing and says so.
ExitStatus run_sync_setup();

// Prints the confirmation only once the record is written; a write that
// fails is said on standard error, with exit status 1.
ExitStatus run_sync_disable();

}  // namespace kiv
