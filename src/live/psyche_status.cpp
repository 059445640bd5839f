/*
 * Reads and writes a Self's psyche status, a JSON record named after the Self's id in the status
 * folder. parse turns away text that is not UTF-8 and records without a generation that fits in 32
 * bits unsigned, giving no record at all rather than a partial one. Writing replaces the file
 * atomically and drops any failure.
 */
#include "live/psyche_status.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"

namespace kiv {

std::optional<PsycheStatus> PsycheStatus::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto r = json::RecordReader::of_text(text, {"generation", "session_name", "last_started"});
  if (!r) return std::nullopt;
  PsycheStatus status;
  r->required("generation", [&](const json::Json& v) {
    auto n = json::as_u32(v);
    // generation is set only when the value converts; a false return fails the whole record.
    if (n) status.generation = *n;
    return n.has_value();
  });
  r->text("session_name", status.session_name);
  r->text("last_started", status.last_started);
  if (!r->ok()) return std::nullopt;
  return status;
}

std::string PsycheStatus::to_json() const {
  json::Json doc = json::Json::object();
  doc["generation"] = generation;
  doc["session_name"] = session_name;
  doc["last_started"] = last_started;
  return json::dump_pretty(doc);
}

PathResult psyche_status_path(const AgentId& self_id) { return joined(status_dir(), self_id.str() + ".json"); }

std::optional<PsycheStatus> read_psyche_status(const AgentId& self_id) {
  auto path = psyche_status_path(self_id);
  if (!path) return std::nullopt;
  auto text = platform::read_record_file(*path);
  if (!text) return std::nullopt;
  return PsycheStatus::parse(*text);
}

void write_psyche_status(const AgentId& self_id, const PsycheStatus& record) {
  // A path or write failure is ignored; readers then find the earlier record, or none.
  if (auto path = psyche_status_path(self_id)) (void)atomic_write_string(*path, record.to_json());
}

}  // namespace kiv
