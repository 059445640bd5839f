#pragma once
// The psyche status record, status/<self id>.json: which generation of a
// Self's Dazeza is current, with its session's name and start time. The seal
// of the Self's sessions.log takes the generation from it (1 without one).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "registry/home.hpp"

namespace kiv {

struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;  // <psyche id>-<gen>-<hh>-<mm>
  std::string last_started;  // local ISO 8601 with offset; not interpreted

  bool operator==(const PsycheStatus&) const = default;

  // Exactly the three keys (any order, unknown keys ignored, none twice),
  // each of its type; `generation` a whole number 0..4294967295.
  static std::optional<PsycheStatus> parse(std::string_view text);
  // Pretty-printed with two spaces, keys in field order, no final line feed.
  std::string to_json() const;
};

// status/<self id>.json, the status folder made when missing.
PathResult psyche_status_path(const AgentId& self_id);

// The record, or absent on any failure.
std::optional<PsycheStatus> read_psyche_status(const AgentId& self_id);
// Replaces the record atomically, so that a reader never takes a torn file
// for a missing one (and the generation for 1); failures are dropped.
void write_psyche_status(const AgentId& self_id, const PsycheStatus& record);

}  // namespace kiv
