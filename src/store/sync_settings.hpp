#pragma once
// The sync record kept under "sync" in the home folder's settings.json,
// beside the keys of other tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

std::string_view sync_state_text(SyncState state);  // "unset", "remind-later", ...
std::optional<SyncState> parse_sync_state(std::string_view text);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// The record in the text of a settings.json, or the default when the text
// holds none that reads.
SyncSettings parse_sync_settings(std::string_view settings_json);

// The stored record, or the default on any failure; never writes.
SyncSettings read_sync_settings();

// Why the settings file, which exists, gives no record: it cannot be read,
// is not UTF-8, is no JSON object (a text nested past the JSON bound
// included), or its "sync" member does not read as the record. Absent when
// there is no file or its record reads (a file without "sync" is no record
// yet). The default record stands for such a file; this says that it is
// not a choice of the user's.
std::optional<std::string> sync_settings_unreadable();

// Stores the record under "sync", keeping every other top-level key where
// it stands; the file is replaced atomically. Written pretty, or compact
// when the pretty text would grow the file past the JSON rewrite bound.
// Returns the write's error.
Result<void, std::error_code> write_sync_settings(const SyncSettings& settings);

}  // namespace kiv
