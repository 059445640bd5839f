#pragma once
// Context files of the tracked store: the precedence marker line that tells
// who wrote a context file last, the closed front matter it may stand after,
// and the window in which a direct write keeps a summarised one from
// replacing it (the project's route-guard setting).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

inline constexpr std::string_view PRECEDENCE_MARKER_PREFIX = "<!-- qor:source=";
inline constexpr std::int64_t ROUTE_GUARD_WINDOW_SECS = 60;
// A front matter longer than this is body text that happens to begin with a
// fence, not a stamp.
inline constexpr std::size_t MAX_FRONT_MATTER_LINES = 10;

// The length of the closed front matter at the start of the text: "---\n",
// at most MAX_FRONT_MATTER_LINES lines (an empty block counts one), and the
// first "\n---\n" after the opening fence, which the length includes. Absent
// when the text has none.
std::optional<std::size_t> closed_front_matter_length(std::string_view text);

// The text without its precedence marker line: the line right after a closed
// front matter, else line 1, when it begins with PRECEDENCE_MARKER_PREFIX.
std::string strip_precedence_marker(std::string text);

// A context file without its precedence marker line. A read error keeps its
// kind (not-found, ...); text that is not UTF-8 is an error too.
Result<std::string, std::error_code> read_context_body_stripped(const std::filesystem::path& path);

// .planning/config.json "route_guard_window_secs" of the current folder: a
// whole number of seconds from 0 to 2^63-1; anything else, and a file that
// is missing, unreadable, over 64 KiB or not a regular file, gives 60.
std::int64_t read_route_guard_window_secs();

}  // namespace kiv
