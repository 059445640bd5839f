/*
 * Keeps one small JSON note per perch folder, named SPREAD_NOTE_FILE. Reading rejects the whole
 * note when any field is missing, of the wrong kind or out of range, rather than filling in
 * defaults. The live lookup also drops a note whose process is not a live listener of this perch,
 * and row_under_spread keeps only its row id.
 */
#include "transport/spread_note.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/perch_files.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Exactly eight characters, so "12ab34cd" passes while a nine-digit id fails.
bool is_chunk_id(std::string_view text) { return text.size() == 8 && is_lower_hex(text); }

}  // namespace

bool write_spread_note(const fs::path& perch, const SpreadNote& note) {
  json::Json value = json::Json::object();
  value["row"] = note.row_id;
  value["pid"] = note.pid;
  value["chunk"] = note.chunk_id;
  value["sent"] = note.sent;
  value["plain"] = note.plain;
  // The keys are those read_spread_note looks for; false when the writer reports a failure.
  return atomic_write_string(perch / SPREAD_NOTE_FILE, json::dump_compact(value)).ok();
}

std::optional<SpreadNote> read_spread_note(const fs::path& perch) {
  auto text = platform::read_record_file(perch / SPREAD_NOTE_FILE);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Json* row = json::find(*value, "row");
  const json::Json* pid = json::find(*value, "pid");
  const json::Json* chunk = json::find(*value, "chunk");
  const json::Json* sent = json::find(*value, "sent");
  const json::Json* plain = json::find(*value, "plain");
  // plain must be a JSON boolean itself; an empty result from the converters below rejects the
  // note too.
  if (!row || !pid || !chunk || !sent || !plain || !plain->is_boolean()) return std::nullopt;
  const auto row_id = json::as_i64(*row);
  const auto pid_value = json::as_u32(*pid);
  const auto sent_value = json::as_i64(*sent);
  const std::string* chunk_id = json::as_string(*chunk);
  // A signal or a liveness look goes to a real process only.
  if (!row_id || *row_id <= 0 || !pid_value || *pid_value == 0 || *pid_value > 2147483647u || !sent_value ||
      *sent_value < 0 || !chunk_id || !is_chunk_id(*chunk_id))
    return std::nullopt;
  // sent was checked non-negative, so the cast to unsigned keeps its value.
  return SpreadNote{*row_id, *pid_value, *chunk_id, static_cast<std::uint64_t>(*sent_value), plain->get<bool>()};
}

void remove_spread_note(const fs::path& perch) {
  std::error_code ec;
  // Errors, a missing note among them, are ignored.
  fs::remove(perch / SPREAD_NOTE_FILE, ec);
}

bool spread_listener_lives(const fs::path& perch, const SpreadNote& note) {
  // The perch folder's own name, in UTF-8, is the perch the process must be listening for.
  return is_listener_alive_at(perch, note.pid, platform::utf8_of(perch.filename()));
}

std::optional<SpreadNote> live_spread_note(const fs::path& perch) {
  auto note = read_spread_note(perch);
  if (!note || !spread_listener_lives(perch, *note)) return std::nullopt;
  return note;
}

std::optional<std::int64_t> row_under_spread(const fs::path& perch) {
  auto note = live_spread_note(perch);
  if (!note) return std::nullopt;
  return note->row_id;
}

}  // namespace kiv
