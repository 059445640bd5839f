#pragma once
// Every perch on the machine, and the sweep of a Self's orphaned workers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/stop.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/records.hpp"

namespace kiv {

struct PerchEntry {
  std::string id;              // the folder's own name
  std::filesystem::path path;  // the perch folder
  InfoJson info;
};

inline constexpr std::uint64_t ORPHAN_GRACE_SECS = 30;
inline constexpr std::uint64_t LIST_ORPHAN_GRACE_SECS = 60;

// The folders directly inside `dir` (links followed), in listing order;
// unreadable entries are skipped and a failed listing gives none.
std::vector<std::filesystem::path> child_folders(const std::filesystem::path& dir);


// The perch folders of a kivery folder by name alone, from one listing of
// it and of each `nested` folder in it: every folder directly in the kivery
// folder, each followed at once by the folders of its `nested` folder, in
// listing order. The names stand in one block of text, so that a large home
// costs a few bytes a folder.
class PerchFolders {
 public:
  static PerchFolders list(const platform::OpenFolder& kivery);

  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(entries_[i].offset, entries_[i].length);
  }
  bool nested(std::size_t i) const { return entries_[i].parent != i; }
  // The top-level folder a nested one is in; the folder itself for a
  // top-level one.
  std::size_t parent(std::size_t i) const { return entries_[i].parent; }
  // The folder's name is UTF-8 text.
  bool utf8(std::size_t i) const { return entries_[i].utf8; }
  // The folder's path from the kivery folder, "<name>" or
  // "<parent>/nested/<name>", then "/" and `file` when one is given; written
  // over `out`, whose room a walk reuses.
  void relative(std::size_t i, std::string& out, std::string_view file = {}) const;

 private:
  struct Entry {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t parent = 0;
    bool utf8 = false;
  };
  std::string names_;
  std::vector<Entry> entries_;
};

// Every folder directly in `kivery`, each followed at once by the folders
// in its `nested` folder, in listing order, handed to `each` as its path;
// nothing read but the listings, all made before the first folder is
// handed over (so that `each` may remove one), and only the names held.
template <class Each>
void each_perch_folder(const std::filesystem::path& kivery, Each each) {
  const auto folder = platform::OpenFolder::open(kivery);
  if (!folder) return;
  const PerchFolders folders = PerchFolders::list(*folder);
  std::string relative;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    folders.relative(i, relative);
    each(kivery / platform::path_from_utf8(relative));
  }
}

// A perch whose record reads, as a walk meets it; it holds until the walk
// moves on.
struct PerchVisit {
  std::string_view id;        // the folder's own name, UTF-8
  std::string_view relative;  // its path from the kivery folder
  bool nested = false;        // in another perch's `nested` folder
  const InfoJson* info = nullptr;
};

// The perches enumerate_perches gives, one at a time and in its order, with
// only the folders' names held: a walk over a large home keeps what its
// caller keeps. Each record is read once, as the walk reaches its folder
// (a nested one that shares its name with a flat folder is read before that
// folder, which it may hide).
class PerchWalk {
 public:
  // Fails only when the kivery folder cannot be had; one that cannot be
  // read holds no perch.
  static Result<PerchWalk, Stop> open();
  PerchWalk(PerchWalk&&) noexcept;
  PerchWalk& operator=(PerchWalk&&) noexcept;
  ~PerchWalk();

  const std::filesystem::path& kivery() const { return kivery_; }
  // The kivery folder held open, absent when it could not be opened.
  const platform::OpenFolder* folder() const;
  // The next perch, or null after the last.
  const PerchVisit* next();
  // The folder of a perch met, as a path.
  std::filesystem::path path_of(const PerchVisit& visit) const {
    return kivery_ / platform::path_from_utf8(visit.relative);
  }

 private:
  PerchWalk() = default;
  // The record of folder `i`, read and parsed into `record`; false when it
  // does not read as a perch's.
  bool read_record(std::size_t i, InfoJson& record);

  std::filesystem::path kivery_;
  std::optional<platform::OpenFolder> folder_;
  PerchFolders folders_;
  std::size_t at_ = 0;
  // Folders with a nested namesake whose record reads: a nested copy wins.
  std::vector<bool> hidden_;
  // The records of the nested namesakes, read ahead to learn that.
  std::vector<std::pair<std::size_t, std::optional<InfoJson>>> read_ahead_;
  std::string relative_;
  std::string text_;
  InfoJson record_;
  PerchVisit visit_;
};

// Flat perches and, one level down, the perches in each `nested` folder,
// each whose record reads; a nested copy of an id wins over a flat one.
Result<std::vector<PerchEntry>, Stop> enumerate_perches();

// The folder unchanged for at least `secs`; a time that cannot be read, or
// one in the future, proves nothing and does not hold the folder back.
bool unchanged_for(const std::filesystem::path& folder, std::uint64_t secs);

// A folder with an info.json, or one unchanged for the grace, may go.
bool safe_to_remove(const std::filesystem::path& perch_folder);

// The graces, overridable per thread (for tests and callers that know better).
std::uint64_t orphan_grace_secs();
void set_orphan_grace_override(std::optional<std::uint64_t> secs);
std::uint64_t list_orphan_grace_secs();
void set_list_orphan_grace_override(std::optional<std::uint64_t> secs);

// Removes the Self's offline worker perches (nested, and legacy flat ones);
// returns how many folders went.
Result<std::uint32_t, Stop> sweep_own_orphaned_workers(const AgentId& self_id);

}  // namespace kiv
