/*
 * Reads and writes the project's live-agent list as JSON. read_from rejects a missing, non-UTF-8
 * or malformed file as the empty list, then from_document accepts either format, with the file's
 * modification time from mtime_iso as the time for entries that have none. write_to always emits
 * the second format through an atomic write. bump is a read-modify-write over these two with no
 * lock between them.
 */
#include "transport/agent_ids.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// An empty list marked version 2, unlike a read document without "version", which gets 1.
LiveAgentIds empty_list() { return LiveAgentIds{{}, {}, 2}; }

// The "version" member: a non-negative integer kept to its low 32 bits, else 1.
std::uint32_t read_version(const json::Json& doc) {
  const json::Json* v = json::find(doc, "version");
  if (v == nullptr) return 1;
  // Only the low 32 bits survive the cast: 4294967298 reads as 2.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // A negative integer, a float or any other type falls through to 1.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return 1;
}

// One element of "ids" by its shape: a bare id (first format), or an object
// with a non-empty "id"; an entry without a time gets the file's.
std::optional<AgentEntry> read_entry(const json::Json& element, const std::string& file_time) {
  // A bare string is kept even when empty, while an object with an empty "id" is dropped.
  if (const std::string* bare = json::as_string(element)) return AgentEntry{*bare, file_time};
  const json::Json* id = json::find(element, "id");
  const std::string* id_text = id == nullptr ? nullptr : json::as_string(*id);
  if (id_text == nullptr || id_text->empty()) return std::nullopt;
  const json::Json* when = json::find(element, "last_active");
  const std::string* when_text = when == nullptr ? nullptr : json::as_string(*when);
  // An empty "last_active" counts as missing and takes the file's time.
  return AgentEntry{*id_text, when_text != nullptr && !when_text->empty() ? *when_text : file_time};
}

}  // namespace

namespace agent_ids {

LiveAgentIds read_from(const fs::path& path) {
  std::error_code ec;
  // An error while checking counts as missing.
  if (!fs::exists(path, ec)) return empty_list();
  auto text = platform::read_record_file(path);
  if (!text || !is_valid_utf8(*text)) return empty_list();
  auto doc = json::parse_reporting(*text);
  if (!doc) {
    std::string line = "[agent_ids] malformed JSON at " + platform::utf8_of(path) + ": " + doc.error() +
                       " \xE2\x80\x94 treating as empty\n";
    std::fputs(line.c_str(), stderr);
    return empty_list();
  }
  // The file's time is read only once the document has parsed.
  return from_document(*doc, mtime_iso(path));
}

LiveAgentIds from_document(const json::Json& doc, const std::string& file_time) {
  LiveAgentIds list;
  list.version = read_version(doc);
  // A "last_used" that is missing or not a string leaves it empty.
  if (const json::Json* last = json::find(doc, "last_used"))
    if (const std::string* s = json::as_string(*last)) list.last_used = *s;
  const json::Json* ids = json::find(doc, "ids");
  // An "ids" that is not an array gives no entries; duplicate ids are kept in file order.
  if (ids != nullptr && ids->is_array())
    for (const json::Json& element : *ids)
      if (auto entry = read_entry(element, file_time)) list.ids.push_back(std::move(*entry));
  return list;
}

Result<void, std::error_code> write_to(const fs::path& path, const LiveAgentIds& list) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A parent that cannot be created stops the write before any file is touched.
    if (ec) return Err{ec};
  }
  json::Json ids = json::Json::array();
  for (const AgentEntry& e : list.ids) {
    json::Json entry = json::Json::object();
    entry["id"] = e.id;
    entry["last_active"] = e.last_active;
    ids.push_back(std::move(entry));
  }
  json::Json doc = json::Json::object();
  // Written as 2 whatever list.version holds.
  doc["version"] = 2;
  doc["ids"] = std::move(ids);
  doc["last_used"] = list.last_used;
  return atomic_write_string(path, json::dump_pretty(doc));
}

void bump(const fs::path& path, std::string_view id, BumpKind kind) {
  // A file that reads as empty (malformed, say) is replaced by one holding only this id.
  LiveAgentIds list = read_from(path);
  std::string now = current_iso_utc();
  bool found = false;
  for (AgentEntry& e : list.ids) {
    if (e.id == id) {
      e.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) list.ids.push_back(AgentEntry{std::string(id), now});
  // Only Start (0) and Revive (1) fall below 2.
  if (static_cast<std::uint8_t>(kind) < 2) list.last_used = std::string(id);
  list.version = 2;
  (void)write_to(path, list);
}

fs::path local_ids_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

LiveAgentIds read_local() { return read_from(local_ids_path()); }

void bump_local(std::string_view id, BumpKind kind) { bump(local_ids_path(), id, kind); }

std::string current_iso_utc() { return platform::now_iso_utc(); }

std::string mtime_iso(const fs::path& path) {
  std::error_code ec;
  auto when = fs::last_write_time(path, ec);
  // Epoch 0 when the time cannot be read.
  if (ec) return iso_utc(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(when).time_since_epoch())
                  .count();
  // Truncated to whole seconds, and clamped to 0 when the time lies before 1970.
  return iso_utc(secs < 0 ? 0 : secs);
}

}  // namespace agent_ids

// Text that does not parse gives 0, the same as the epoch itself.
std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace kiv
