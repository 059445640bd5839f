#pragma once
// The stamp of the current folder with the two counts a stored context is
// compared by, as stamp(), commits_since and commits_unpulled give them,
// taken without starting git where the repository's own files and the facts
// kept from earlier git runs give the same answers. Every session start of a
// live agent asks for them, and Claude Code waits for that hook.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "store/stamp.hpp"

namespace kiv {

struct CurrentStamp {
  Stamp stamp;
  std::optional<std::uint64_t> commits_since;     // from `since`; absent without it or when unknown
  std::optional<std::uint64_t> commits_unpulled;  // absent when unknown
};

// stamp(), commits_since(*since) when `since` is given, and
// commits_unpulled(). Facts that only git's object store holds (a commit's
// subject, the commits between two commits) are kept in the status folder
// once git has given them, keyed by the commit ids they follow from.
CurrentStamp current_stamp(const std::optional<std::string>& since);

// The newest facts are kept; one per project head and count is plenty.
inline constexpr std::size_t MAX_KEPT_FACTS = 64;

// Facts that never change once git has given them: the subject of a commit
// and the number of commits in a range between two commits. Keyed by the
// repository's common folder and the commit ids, so that a key that comes
// back names the same answer. A JSON object of texts, read once and written
// once per use; a file that reads as anything else keeps nothing.
class KeptFacts {
 public:
  // The home's facts: `.repo-facts.json` in the status folder.
  KeptFacts();
  // The facts of `file`.
  explicit KeptFacts(std::filesystem::path file);
  ~KeptFacts();
  KeptFacts(const KeptFacts&) = delete;
  KeptFacts& operator=(const KeptFacts&) = delete;

  // The text kept under `key`; absent when none is.
  std::optional<std::string> get(const std::string& key);
  // `value` kept under `key` as the newest fact; the oldest beyond
  // MAX_KEPT_FACTS go.
  void put(const std::string& key, std::string value);
  // The facts written back when any was put. A failed write only costs the
  // next start a git run.
  void save();

 private:
  void load();

  bool loaded_ = false;
  bool changed_ = false;
  std::unique_ptr<json::Json> facts_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace kiv
