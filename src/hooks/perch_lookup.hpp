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

#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "registry/perch_enum.hpp"
#include "registry/records.hpp"

namespace kiv {

// A hook never fails Claude Code's step: an unusable home's stop is said on
// standard error and the hook still ends with status 0.
int end_hook_on_stop(const Stop& stop);

// A perch whose record is in a Self's state (is_self_state), as the session
// lookups and the active-perch blocks ask of it. Its texts stand in the
// HookPerches it came from.
struct HookPerch {
  std::string_view id;          // the folder's own name
  std::string_view kiv_id;      // the record's `kiv_id`
  std::string_view session_id;  // the record's
  std::string_view relative;    // the folder's path from the kivery folder
  bool nested = false;          // in another perch's `nested` folder
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> pid;  // absent for a text ("BUSY")
  std::optional<std::uint32_t> parent_pid;
};

class HookPerches {
 public:
  // Fails only when the kivery folder cannot be had.
  static Result<HookPerches, Stop> open();
  HookPerches(HookPerches&&) noexcept;
  HookPerches& operator=(HookPerches&&) noexcept;
  ~HookPerches();

  // The perches whose record reads in a Self's state, in enumeration order,
  // enumerated on first use: `each` is given every one.
  template <class Each>
  void each(Each each) {
    walk();
    for (std::size_t i = 0; i < perches_.size(); ++i) each(at(i));
  }
  // The nearest `claude` ancestor (or the direct parent), walked on first use.
  std::optional<std::uint32_t> parent_pid();
  // The folder of a perch met, as a path.
  std::filesystem::path folder_of(const HookPerch& perch) const;

  // The first Self perch whose record holds our parent pid as `parent_pid`.
  std::optional<PerchId> find_by_parent_pid();
  // The session cache, then the first Self perch recording the session, then
  // the parent-pid lookup, whose perch then gets the session id recorded
  // (it is the session Claude Code now runs).
  std::optional<PerchId> find_by_session(std::string_view session_id);
  // The same tries, never changing a record: for an id that may be stale.
  std::optional<PerchId> find_for_session(std::string_view session_id);

 private:
  HookPerches() = default;
  std::optional<PerchId> lookup(std::string_view session_id, bool patch);
  // Enumerates the perches once.
  void walk();
  // A perch the lookups may answer with, and its `kiv_id` checked.
  struct SelfPerch {
    std::uint32_t index = 0;
    PerchId id;
  };
  // The perches the lookups may answer with (is_self_perch, and a
  // well-formed `kiv_id`), in enumeration order, found on first use.
  const std::vector<SelfPerch>& selves();
  HookPerch at(std::size_t i) const;

  // One perch, its texts in `texts_`: a home of many perches costs a few
  // dozen bytes and its texts for each.
  struct Stored {
    std::uint32_t relative = 0, relative_length = 0;
    std::uint32_t name = 0;  // where the folder's own name begins within the path
    std::uint32_t kiv_id = 0, kiv_id_length = 0;
    std::uint32_t session = 0, session_length = 0;
    std::uint32_t pid = 0, parent_pid = 0;
    PerchState state = PerchState::Listener;
    bool nested = false, has_pid = false, has_parent_pid = false;
  };

  std::filesystem::path kivery_;
  bool walked_ = false;
  std::string texts_;
  std::vector<Stored> perches_;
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
