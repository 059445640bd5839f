#pragma once
// The test suite's stretch of the program's fixed deadlines.
//
// Git's 500 ms for a commit, the lock and SQLite waits, the message road's
// socket deadlines, the grace of a process of the program's own asked to
// stop and the time within which a stream's last writes are given back at
// its end are far above what a child or a peer takes on an
// idle machine, but not on one whose cores are all busy: there a healthy git
// can miss 500 ms, and a test would see a timeout that no fault caused. The
// test programs therefore set KIV_TEST_DEADLINE_SCALE, a whole number from 1
// to 100, for themselves and every process they start; each of those
// deadlines is multiplied by it where it is applied. Unset (as it is outside
// the tests), or any other text, it is 1: the deadlines are the program's
// own.

#include <chrono>
#include <string_view>

namespace kiv::platform {

inline constexpr std::string_view DEADLINE_SCALE_ENV = "KIV_TEST_DEADLINE_SCALE";
inline constexpr unsigned MAX_DEADLINE_SCALE = 100;

// Read at every call, so that a test may set it back to 1 for a step that
// waits out a deadline on purpose.
unsigned deadline_scale();

// `deadline` times deadline_scale(), at most the longest representable; a
// deadline of zero or less unchanged.
std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds deadline);

}  // namespace kiv::platform
