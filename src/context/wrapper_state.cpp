/*
 * Reads, writes and locates the wrapper's handoff record. parse accepts either a JSON object or a
 * three- or four-element array, and to_json writes the object form with all four keys. The path
 * functions join the file name onto a perch folder; the resolved variant chooses between the
 * nested and flat copies by existence and modification time. Readers return nothing on any read or
 * parse failure; load_and_delete also removes the file, and the retrying reader polls the resolved
 * path until a record with a session uuid appears.
 */
#include "context/wrapper_state.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The folder of a perch id, joined with the file name.
PathResult state_file_of(const PerchId& perch_id, const ParentHint& hint) {
  return joined(perch_path::resolve(perch_id, hint), WRAPPER_STATE_FILE);
}

std::optional<WrapperHandoffState> from_object(const json::Json& doc) {
  json::RecordReader r(doc, {"session_uuid", "gen", "last_fresh_launch_epoch", "pulse_psyche"});
  WrapperHandoffState state;
  r.text("session_uuid", state.session_uuid);
  // gen must convert to an unsigned 32-bit value; a negative or larger number fails this field.
  r.required("gen", [&](const json::Json& v) {
    auto n = json::as_u32(v);
    if (n) state.gen = *n;
    return n.has_value();
  });
  r.required("last_fresh_launch_epoch", [&](const json::Json& v) {
    auto n = json::as_i64(v);
    if (n) state.last_fresh_launch_epoch = *n;
    return n.has_value();
  });
  // pulse_psyche may be missing, leaving false, but when present it must be a boolean; null is
  // refused.
  r.optional("pulse_psyche", /*null_ok=*/false, [&](const json::Json& v) {
    if (v.is_boolean()) state.pulse_psyche = v.get<bool>();
    return v.is_boolean();
  });
  // One failed field makes the whole object yield no record.
  if (!r.ok()) return std::nullopt;
  return state;
}

std::optional<WrapperHandoffState> from_array(const json::Json& doc) {
  // Example: ["u", 2, 10] gives gen 2, epoch 10 and pulse_psyche false; ["u", 2, 10, true] sets
  // pulse_psyche; any other length is rejected.
  if (doc.size() != 3 && doc.size() != 4) return std::nullopt;
  const std::string* uuid = json::as_string(doc[0]);
  auto gen = json::as_u32(doc[1]);
  auto epoch = json::as_i64(doc[2]);
  // as_string gives null for a non-string, so all three values must convert before the record is
  // built.
  if (uuid == nullptr || !gen || !epoch) return std::nullopt;
  WrapperHandoffState state{*uuid, *gen, *epoch, false};
  if (doc.size() == 4) {
    if (!doc[3].is_boolean()) return std::nullopt;
    state.pulse_psyche = doc[3].get<bool>();
  }
  return state;
}

Result<void, std::error_code> write_to(const PathResult& path, const WrapperHandoffState& record) {
  // An unresolvable path becomes io_error before any folder is made.
  if (!path) return Err{std::make_error_code(std::errc::io_error)};
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);  // a failure shows in the write
  return atomic_write_string(*path, record.to_json());
}

}  // namespace

std::optional<WrapperHandoffState> WrapperHandoffState::parse(std::string_view text) {
  // Invalid UTF-8 is rejected before the JSON parser sees it.
  if (!is_valid_utf8(text)) return std::nullopt;
  auto doc = json::parse_keeping_duplicates(text);
  if (!doc) return std::nullopt;
  // The top-level shape picks the reader; a string, number or null is no record.
  if (doc->is_object()) return from_object(*doc);
  if (doc->is_array()) return from_array(*doc);
  return std::nullopt;
}

std::string WrapperHandoffState::to_json() const {
  json::Json doc = json::Json::object();
  doc["session_uuid"] = session_uuid;
  doc["gen"] = gen;
  doc["last_fresh_launch_epoch"] = last_fresh_launch_epoch;
  doc["pulse_psyche"] = pulse_psyche;
  return json::dump_pretty(doc);
}

PathResult wrapper_state_path(const PerchId& perch_id) { return state_file_of(perch_id, ParentHint::Infer); }

PathResult wrapper_state_path_at(const AgentId& self_id, const PerchId& psyche_id) {
  return state_file_of(psyche_id, ParentHint::Explicit(self_id));
}

PathResult wrapper_state_path_resolved(const AgentId& self_id, const PerchId& psyche_id) {
  auto nested = wrapper_state_path_at(self_id, psyche_id);
  // A failure to form the nested path is returned as is, before the flat folder is looked at.
  if (!nested) return nested;
  auto flat_folder = perch_dir(psyche_id);
  if (!flat_folder) return flat_folder;
  fs::path flat = *flat_folder / WRAPPER_STATE_FILE;
  // When the nested copy is missing the flat path is returned even if it is missing too; the
  // caller's read then finds nothing.
  if (!platform::entry_exists(*nested)) return flat;
  if (!platform::entry_exists(flat)) return nested;
  std::error_code nested_ec;
  std::error_code flat_ec;
  auto nested_time = fs::last_write_time(*nested, nested_ec);
  auto flat_time = fs::last_write_time(flat, flat_ec);
  // Example: both exist, nested written at t and flat at t+1, so flat wins; equal times or either
  // time unreadable keep the nested copy.
  if (!nested_ec && !flat_ec && flat_time > nested_time) return flat;
  return nested;
}

Result<void, std::error_code> write_wrapper_state(const PerchId& perch_id, const WrapperHandoffState& record) {
  return write_to(wrapper_state_path(perch_id), record);
}

Result<void, std::error_code> write_wrapper_state_at(const AgentId& self_id, const PerchId& psyche_id,
                                                     const WrapperHandoffState& record) {
  return write_to(wrapper_state_path_at(self_id, psyche_id), record);
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = platform::read_record_file(path);
  if (!text) return std::nullopt;
  // The record is parsed before removal, and a failed remove is ignored, so the result does not
  // depend on the delete.
  auto record = WrapperHandoffState::parse(*text);
  // Deleted even when malformed: a broken file must not fail every later
  // start again.
  std::error_code ec;
  fs::remove(path, ec);
  return record;
}

std::optional<WrapperHandoffState> read_wrapper_state_file(const fs::path& path) {
  auto text = platform::read_record_file(path);
  if (!text) return std::nullopt;
  return WrapperHandoffState::parse(*text);
}

std::optional<WrapperHandoffState> read_wrapper_state(const PerchId& perch_id) {
  auto path = wrapper_state_path(perch_id);
  if (!path) return std::nullopt;
  return read_wrapper_state_file(*path);
}

std::optional<WrapperHandoffState> read_wrapper_state_with_attempts(const AgentId& self_id, const PerchId& psyche_id,
                                                                    std::string_view label, std::uint32_t attempts,
                                                                    const std::function<bool()>& give_up) {
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Resolved again on each attempt, so a copy that appears in either place between reads is
    // picked up.
    auto path = wrapper_state_path_resolved(self_id, psyche_id);
    // A home that cannot be had now will not be had later either.
    if (!path) break;
    // A record with an empty session_uuid counts as not yet published and is retried.
    if (auto record = read_wrapper_state_file(*path); record && !record->session_uuid.empty()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::fputs(fmt::format("wrapper-state read: {}ms ({})\n", elapsed.count(), label).c_str(), stderr);
      return record;
    }
    // Asked only after a miss; ending here skips the warning below.
    if (give_up && give_up()) return std::nullopt;
    // No pause after the last attempt: 80 attempts sleep 79 times.
    if (attempt < attempts) std::this_thread::sleep_for(WRAPPER_STATE_RETRY_PAUSE);
  }
  // The nominal budget, not the time measured.
  const std::uint64_t budget = std::uint64_t{attempts} * WRAPPER_STATE_RETRY_PAUSE.count();
  // Example: 80 attempts at 250 ms report 20000ms; zero attempts skip the loop and report 0ms. A
  // path failure also ends up here.
  std::fputs(fmt::format("WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms ({}); "
                         "skipping row\n",
                         printable(self_id), budget, label)
                 .c_str(),
             stderr);
  return std::nullopt;
}

std::optional<WrapperHandoffState> read_wrapper_state_with_retry(const AgentId& self_id, const PerchId& psyche_id,
                                                                 std::string_view label,
                                                                 const std::function<bool()>& give_up) {
  return read_wrapper_state_with_attempts(self_id, psyche_id, label, WRAPPER_STATE_READ_ATTEMPTS, give_up);
}

}  // namespace kiv
