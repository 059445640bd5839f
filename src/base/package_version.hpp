#pragma once
// The version this program is: three numbers joined by dots, as its plugin
// folder and `kiv --version` name it.
//
// Defined in its own translation unit, built apart from the rest of the
// library, so that a second program of another version (the tests' stand-in
// for an upgrade) differs from this one in that unit alone.

#include <string_view>

namespace kiv {

std::string_view package_version();

}  // namespace kiv
