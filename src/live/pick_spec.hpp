#pragma once
// The agent picker: one JSON object that tells the `/qor:live` command what
// to ask when it is run without an agent name (launch the one offline agent
// of this repository, pick among several, fork a live one, or take a
// starter name), or, for a typed name, whether that name is known here, live
// anywhere, or used in other repositories. It reads the repository's
// `.claude/LIVE_AGENT_IDS.json` and the perch records; it writes nothing and
// never fails: whatever cannot be read gives a plainer answer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/json.hpp"
#include "base/stop.hpp"

namespace kiv {

// One agent of the repository's history: its id as stored and its last
// activity in Unix seconds (0 when the stored time does not parse).
struct HistoryItem {
  std::string id;
  std::int64_t last_active = 0;
  bool operator==(const HistoryItem&) const = default;
};

struct Starter {
  std::string_view id;
  std::string_view description;
};

// Ten starter agents, in the order they are offered; every id is an agent
// id of at most 11 characters.
extern const std::array<Starter, 10> STARTER_POOL;

// A choice as AskUserQuestion shows it.
struct PickOption {
  std::string label;
  std::string description;
  bool operator==(const PickOption&) const = default;
};

// The longest repository prefix: with "-" and the longest starter id a
// starter label stays an agent id (52 + 1 + 11 = 64).
inline constexpr std::size_t MAX_REPO_PREFIX_CHARS = 52;

// Newest first; equal times by id, byte by byte.
void sort_by_recency(std::vector<HistoryItem>& items);

// "Fork <id>" / "live (<age>, this repo|other repo)".
PickOption fork_option(const HistoryItem& item, const std::filesystem::path& repo, std::int64_t now);
// "<id>" / "<age>".
PickOption pick_option(const HistoryItem& item, std::int64_t now);
// "- <id> — <age>".
std::string pick_line(const HistoryItem& item, std::int64_t now);
// "<prefix>-<starter id>", or the starter id without a prefix.
std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id);
PickOption starter_option(const std::optional<std::string>& prefix, const Starter& starter);
// "- <label> — <description>".
std::string starter_line(const std::optional<std::string>& prefix, const Starter& starter);

// ASCII letters and digits, '_' and '-'.
bool is_repo_prefix_char(char c);
// The prefix characters of a folder name, at most 52; absent when none.
std::optional<std::string> sanitize_repo_prefix(std::string_view folder_name);
// The sanitized name of the current folder (as the system reports it).
std::optional<std::string> repo_prefix_from_cwd();

// The path resolved by the file system, or the path unchanged when it
// cannot be.
std::filesystem::path canonical_or_raw(const std::filesystem::path& path);
// The two paths name the same folder: equal component by component, a
// trailing separator aside.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The last component of the path when it is a plain UTF-8 name.
std::optional<std::string> folder_name_text(const std::filesystem::path& path);

// The agent's flat perch record names `repo` as its folder; also true when
// the record cannot be read or names no folder.
bool perch_matches_repo(std::string_view id, const std::filesystem::path& repo);

json::Json spec_prompt_new();
json::Json spec_all_live(const std::vector<HistoryItem>& live, std::int64_t now, const std::filesystem::path& repo);
json::Json spec_auto(std::string_view id);
json::Json spec_pick(const std::vector<HistoryItem>& offline, std::int64_t now);
// "prompt-new" (no history), "all-live" (nobody offline), "auto" (one
// offline agent) or "pick" (two or more). History ids that are no agent ids
// are left out.
json::Json spec_from_history();
// The "resolve" object of a typed name (its error form for a name that is
// no agent id).
json::Json spec_resolve(std::string_view name);
// spec_resolve for a name, spec_from_history without one.
json::Json build_spec(const std::optional<std::string>& name);

// `live pick-spec [--resolve NAME]`: the object as compact JSON on one line
// of standard output; exit 0.
ExitStatus run_live_pick_spec(const cli::LiveCommands::PickSpec& command);

}  // namespace kiv
