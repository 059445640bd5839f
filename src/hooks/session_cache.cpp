/*
 * Keeps a text cache in the kivery folder that maps session ids to perch ids, one tab-separated
 * line each, newest last. Lookups trust only a session's newest line and recheck it against the
 * perch's record. Writes drop a session's older line, append the new one, keep at most
 * SESSION_CACHE_MAX_ENTRIES, and replace the file atomically. The Self-state tests used by the
 * hooks live here too.
 */
#include "hooks/session_cache.hpp"

#include <system_error>
#include <vector>

#include "base/id_validate.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

constexpr std::string_view CACHE_FILE_NAME = ".session-cache";

struct Entry {
  std::string_view session_id;
  PerchId perch_id;
};

// The well-formed lines of the cache text, oldest first; anything else (a
// line cut by a crash of an older writer, hand edits) is passed over.
std::vector<Entry> parse_entries(std::string_view text) {
  // Entries view into `text`, so the caller's string must outlive them. A last line without a
  // newline still counts, and a line with no tab is skipped.
  std::vector<Entry> entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view session_id = line.substr(0, tab);
    // Everything after the first tab is taken as the perch id, so a line with a second tab stands
    // or falls by validate_perch_id.
    auto perch_id = validate_perch_id(line.substr(tab + 1));
    if (!validate_session_id(session_id) || !perch_id) continue;
    entries.push_back({session_id, std::move(*perch_id)});
  }
  return entries;
}

std::string read_cache(const fs::path& path) {
  // A missing or unreadable file reads as empty: no entries.
  auto text = platform::read_record_file(path);
  return text ? std::move(*text) : std::string{};
}

// The entry still names the session's perch: read afresh from its record.
bool entry_counts(std::string_view session_id, const PerchId& perch_id) {
  auto folder = perch_path::resolve(perch_id, ParentHint::Infer);
  if (!folder) return false;
  auto record = read_perch_record_at(*folder);
  // All four must hold: the record names the same perch and the same session, and the perch is
  // still a Self with its ready file.
  return record && record->kiv_id == perch_id && record->session_id == session_id && is_self_perch(*folder, *record);
}

}  // namespace

PathResult session_cache_path() { return joined(kivery_dir(), CACHE_FILE_NAME); }

Result<void, Stop> clear_session_cache() {
  auto path = session_cache_path();
  if (!path) return Err{path.error()};
  std::error_code ec;
  // Errors are ignored, since a missing file already counts as cleared; only a failed path lookup
  // is reported.
  fs::remove(*path, ec);
  return {};
}

bool is_self_state(PerchState state) {
  // Dazeza, Spine and Touch are not Selves. Every other state is, and so is any value outside the
  // listed cases.
  switch (state) {
    case PerchState::Dazeza:
    case PerchState::Spine:
    case PerchState::Touch:
      return false;
    case PerchState::Listener:
    case PerchState::Capsule:
    case PerchState::Live:
    case PerchState::Working:
      break;
  }
  return true;
}

bool is_self_perch(const fs::path& perch_folder, const InfoJson& record) {
  if (!is_self_state(record.state)) return false;
  return platform::entry_exists(ready_file_at(perch_folder));
}

Result<std::optional<PerchId>, Stop> cached_perch_for_session(std::string_view session_id) {
  auto path = session_cache_path();
  if (!path) return Err{path.error()};
  // A malformed session id is not an error: it simply has no cached perch.
  if (!validate_session_id(session_id)) return std::optional<PerchId>{};
  std::string text = read_cache(*path);
  auto entries = parse_entries(text);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->session_id != session_id) continue;
    // Only the newest entry of a session speaks for it.
    if (entry_counts(session_id, it->perch_id)) return std::optional<PerchId>{std::move(it->perch_id)};
    // A stale newest entry ends the search: no older line of the same session is consulted.
    break;
  }
  return std::optional<PerchId>{};
}

Result<void, Stop> remember_session(std::string_view session_id, const PerchId& perch_id) {
  auto path = session_cache_path();
  if (!path) return Err{path.error()};
  if (!validate_session_id(session_id)) return {};
  std::string old_text = read_cache(*path);
  std::vector<Entry> entries;
  for (Entry& entry : parse_entries(old_text))
    if (entry.session_id != session_id) entries.push_back(std::move(entry));
  entries.push_back({session_id, perch_id});
  // For example, with a maximum of 3 and 5 entries, first is 2 and the two oldest drop. The new
  // entry is last, so it is always kept.
  std::size_t first = entries.size() > SESSION_CACHE_MAX_ENTRIES ? entries.size() - SESSION_CACHE_MAX_ENTRIES : 0;
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) {
    text.append(entries[i].session_id).append("\t").append(entries[i].perch_id.str()).append("\n");
  }
  if (text == old_text) return {};  // already the newest entry: nothing to write
  (void)atomic_write_string(*path, text);
  return {};
}

}  // namespace kiv
