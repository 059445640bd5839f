#pragma once
// Context files of the tracked store: the precedence marker line that tells
// who wrote a context file last, and the window in which a direct write keeps
// a summarised one from replacing it (the project's route-guard setting).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

inline constexpr std::string_view PRECEDENCE_MARKER_PREFIX = "<!-- qor:source=";
inline constexpr std::int64_t ROUTE_GUARD_WINDOW_SECS = 60;

// A context file without its precedence marker line (after closed front
// matter, else on line 1). A read error keeps its kind (not-found, ...).
Result<std::string, std::error_code> read_context_body_stripped(const std::filesystem::path& path);

// .planning/config.json "route_guard_window_secs" of the current folder, else 60.
std::int64_t read_route_guard_window_secs();

}  // namespace kiv
