#pragma once
// The one way a shared file is rewritten: readers of the file see the old or
// the new text whole, never a mixture, and concurrent writers never mix.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

// Writes `text` to a temporary file of its own beside `path` (created
// exclusively, its name ending in ".tmp") and renames it over `path`. The
// temporary file is removed when the write fails.
Result<void, std::error_code> atomic_write_string(const std::filesystem::path& path, std::string_view text);

// The same for a copy of the file `from`, for files too large to hold whole
// (logs): `to` holds the old file or the whole copy, never part of it.
Result<void, std::error_code> atomic_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kiv
