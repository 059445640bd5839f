#pragma once
// The machine the program runs on.

#include <optional>
#include <string>

namespace kiv::platform {

// The machine's host name as the system keeps it (what `hostname` prints),
// invalid UTF-8 replaced; absent when the system gives none.
std::optional<std::string> host_name();

}  // namespace kiv::platform
