/*
 * Reads and writes the sync record kept under the "sync" key of the settings file. Reading runs
 * read_settings_text, then parse_root, then read_record, and any failed step yields the default
 * record. sync_settings_unreadable walks the same steps but returns the failing one as text.
 * Writing reads the file again so the other top-level keys survive, sets "sync" to record_json's
 * form and replaces the whole file atomically. The state and text-field tables serve both
 * directions, so the reader and writer share one set of key names.
 */
#include "store/sync_settings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"

namespace kiv {
namespace {

using json::Json;

// Searched linearly in both directions, by sync_state_text and by parse_sync_state, so each state
// needs exactly one text here.
constexpr std::array<std::pair<SyncState, std::string_view>, 5> STATE_TEXTS{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// The texts of the record with their keys, in the record's order between
// the counters.
struct TextField {
  std::string_view key;
  // A pointer to member lets one loop read or write every optional text field of a SyncSettings.
  std::optional<std::string> SyncSettings::*field;
};
constexpr std::array<TextField, 4> LEADING_TEXTS{{
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
}};
constexpr std::array<TextField, 3> TRAILING_TEXTS{{
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

// Every key may be missing; a present key with a wrong value spoils the
// whole record. Repeated keys were already folded, the later value winning.
std::optional<SyncSettings> read_record(const Json& sync) {
  if (!sync.is_object()) return std::nullopt;
  SyncSettings s;
  // An absent "state" keeps Unset, but a present one that is not a string, or not one of the five
  // texts, rejects the whole record.
  if (const Json* v = json::find(sync, "state")) {
    const std::string* text = json::as_string(*v);
    auto state = text ? parse_sync_state(*text) : std::nullopt;
    if (!state) return std::nullopt;
    s.state = *state;
  }
  auto read_text = [&](const TextField& f) {
    const Json* v = json::find(sync, f.key);
    // A null counts as missing because record_json writes null for an empty field; "acked_ts":
    // null therefore reads back as an empty optional.
    if (v == nullptr || v->is_null()) return true;
    const std::string* text = json::as_string(*v);
    if (text) s.*(f.field) = *text;
    return text != nullptr;
  };
  for (const auto& f : LEADING_TEXTS)
    if (!read_text(f)) return std::nullopt;
  for (const auto& f : TRAILING_TEXTS)
    if (!read_text(f)) return std::nullopt;
  // An absent counter stays 0; a present value that as_u32 rejects spoils the record.
  for (auto [key, field] : {std::pair{"consecutive_failures", &SyncSettings::consecutive_failures},
                            std::pair{"recovered_aborts", &SyncSettings::recovered_aborts}}) {
    const Json* v = json::find(sync, key);
    if (v == nullptr) continue;
    auto n = json::as_u32(*v);
    if (!n) return std::nullopt;
    s.*field = *n;
  }
  return s;
}

Json record_json(const SyncSettings& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["state"] = std::string(sync_state_text(s.state));
  // Written as the leading texts, then the two counters, then the trailing texts, the order
  // read_record accepts in any case.
  for (const auto& f : LEADING_TEXTS) j[std::string(f.key)] = text(s.*(f.field));
  j["consecutive_failures"] = s.consecutive_failures;
  j["recovered_aborts"] = s.recovered_aborts;
  for (const auto& f : TRAILING_TEXTS) j[std::string(f.key)] = text(s.*(f.field));
  return j;
}

// The settings file is shared with other tools and may well be a link kept
// by a dotfiles manager, so it is read through one.
Result<std::string, std::error_code> read_settings_text(const fs::path& path) {
  return platform::read_regular_file(path, platform::RECORD_FILE_MAX_BYTES, platform::FinalLink::Follow);
}

// The top-level object of a settings text, when it holds one.
std::optional<Json> parse_root(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto root = json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  return root;
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
  for (const auto& [s, text] : STATE_TEXTS)
    if (s == state) return text;
  // Reached only by a state value missing from STATE_TEXTS.
  return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) {
  for (const auto& [s, t] : STATE_TEXTS)
    if (t == text) return s;
  return std::nullopt;
}

SyncSettings parse_sync_settings(std::string_view settings_json) {
  auto root = parse_root(settings_json);
  // A file that is not UTF-8, not JSON or not an object, or that lacks "sync", yields the default
  // record.
  if (!root) return {};
  const Json* sync = json::find(*root, "sync");
  if (sync == nullptr) return {};
  // A present but unreadable record also yields the default; sync_settings_unreadable is what
  // tells these cases apart.
  return read_record(*sync).value_or(SyncSettings{});
}

SyncSettings read_sync_settings() {
  auto path = sync_settings_path();
  if (!path) return {};
  auto text = read_settings_text(*path);
  return text ? parse_sync_settings(*text) : SyncSettings{};
}

std::optional<std::string> sync_settings_unreadable() {
  auto path = sync_settings_path();
  if (!path) return std::nullopt;
  auto text = read_settings_text(*path);
  if (!text) {
    // A missing file is a fresh start, not a reason to report.
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return text.error().message();
  }
  if (!is_valid_utf8(*text)) return "not UTF-8";
  auto root = json::parse_reporting(*text);
  if (!root) return root.error();
  if (!root->is_object()) return "not a JSON object";
  const Json* sync = json::find(*root, "sync");
  if (sync != nullptr && !read_record(*sync)) return "its \"sync\" record does not read";
  return std::nullopt;
}

Result<void, std::error_code> write_sync_settings(const SyncSettings& settings) {
  auto path = sync_settings_path();
  if (!path) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};
  auto text = read_settings_text(*path);
  // When the existing text does not read as an object, the write starts from an empty object, so
  // the new file holds only "sync".
  std::optional<Json> read = text ? parse_root(*text) : std::nullopt;
  Json root = read.value_or(Json::object());
  root["sync"] = record_json(settings);  // in place when present, else appended
  // Other tools' values may nest deep: their pretty form is not allowed to
  // swell the file.
  const std::size_t before = read ? text->size() : 0;
  return atomic_write_string(*path, json::dump_pretty_bounded(root, before).value_or(json::dump_compact(root)));
}

}  // namespace kiv
