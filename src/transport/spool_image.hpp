#pragma once
// A new spool as the spool's set-up statements make it, held in the program,
// so that a perch's first message writes the file whole instead of running
// those statements (most of that message's cost).

#include "transport/sqlite.hpp"

namespace kiv {

const sqlite::FileImage& spool_image();

}  // namespace kiv
