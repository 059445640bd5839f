#pragma once
// The one way a shared file is rewritten: readers of the file see the old or
// the new text whole, never a mixture, and concurrent writers never mix.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

// Writes `text` to a temporary file of its own beside `path` (created
// exclusively, its name ending in ".tmp") and renames it over `path`. The
// temporary file is removed when the write fails.
Result<void, std::error_code> atomic_write_string(const std::filesystem::path& path, std::string_view text);

// Makes the file `path` hold `text`, unless anything is there already: a
// reader finds no file or the whole text, never part of it, and once made
// the file and its name are on the disk. For a file that is made once and
// from then on changed in place by its own rules (a database).
enum class CreateOutcome { Created, Existed };
Result<CreateOutcome, std::error_code> atomic_create_file(const std::filesystem::path& path, std::string_view text);

// The same for a copy of the file `from`, for files too large to hold whole
// (logs): `to` holds the old file or the whole copy, never part of it. The
// copy has the permission bits of `from`; with `CopyTime::Keep` also its
// modification time, so that a later look can tell the copy is current.
enum class CopyTime { Now, Keep };
Result<void, std::error_code> atomic_copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                               CopyTime time = CopyTime::Now);

// Rewrites a file that another program owns (Claude Code's settings and
// environment files) at `path`, which the caller has resolved to the file
// itself, so that a symbolic link the user made to it stays a link. The new
// file keeps the permission bits of the old one. `still_current`, asked
// just before the rename, lets a caller that computed the text from the old
// file back out when someone changed the file meanwhile: then nothing is
// replaced and the outcome is `Stale`.
enum class ReplaceOutcome { Replaced, Stale };
Result<ReplaceOutcome, std::error_code> replace_foreign_file(const std::filesystem::path& path, std::string_view text,
                                                             const std::function<bool()>& still_current = {});

}  // namespace kiv
