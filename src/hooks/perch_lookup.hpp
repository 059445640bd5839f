#pragma once
// How a hook process finds "its" Self perch: by the Claude Code session id
// (the session cache first, then the records), or by the Claude Code process
// it runs under. The perches are enumerated at most once and the parent
// process walked at most once per hook process, whichever steps ask.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.hpp"
#include "registry/perch_enum.hpp"
#include "registry/records.hpp"

namespace kiv {

// A hook never fails Claude Code's step: an unusable home's stop is said on
// standard error and the hook still ends with status 0.
int end_hook_on_stop(const Stop& stop);

// A perch the session lookups may answer with (is_self_perch); its id is
// the record's `kiv_id`, a well-formed perch id.
struct SelfPerch {
  std::string id;
  std::filesystem::path folder;
  InfoJson record;
};

class HookPerches {
 public:
  // Fails only when the kivery folder cannot be had.
  static Result<HookPerches, Stop> open();

  // Every perch whose record reads, enumerated on first use.
  const std::vector<PerchEntry>& all();
  // The Self perches among them, in enumeration order.
  const std::vector<SelfPerch>& selves();
  // The nearest `claude` ancestor (or the direct parent), walked on first use.
  std::optional<std::uint32_t> parent_pid();

  // The first Self perch whose record holds our parent pid as `parent_pid`.
  std::optional<std::string> find_by_parent_pid();
  // The session cache, then the first Self perch recording the session, then
  // the parent-pid lookup, whose perch then gets the session id recorded
  // (it is the session Claude Code now runs).
  std::optional<std::string> find_by_session(std::string_view session_id);
  // The same tries, never changing a record: for an id that may be stale.
  std::optional<std::string> find_for_session(std::string_view session_id);

 private:
  HookPerches() = default;
  std::optional<std::string> lookup(std::string_view session_id, bool patch);

  std::optional<std::vector<PerchEntry>> all_;
  std::optional<std::vector<SelfPerch>> selves_;
  std::optional<std::optional<std::uint32_t>> parent_pid_;
};

// Sets `session_id` in the record of the perch folder, every other member
// kept as it stands; a missing or unreadable record is left alone. Returns
// whether the record now holds the id.
bool patch_session_id_at(const std::filesystem::path& perch_folder, std::string_view session_id);
// The same for a perch id (nothing for an id that is not well formed), and
// the session cache told.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

}  // namespace kiv
