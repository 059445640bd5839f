/*
 * Builds the picker's answer as one JSON object. Without a name, spec_from_history reads the
 * repository's id history, drops ids that fail validation, splits the rest into live and offline
 * by perch state, sorts each newest first and picks one of four question kinds from the two
 * counts. With a name, spec_resolve checks it against the history and against every perch record
 * whose kiv id equals it, telling whether it is live and which other folders use it. Options shown
 * stop at MAX_OPTIONS while the body addendum lists every item.
 */
#include "live/pick_spec.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/report.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "transport/agent_ids.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// How many choices AskUserQuestion shows beside its own "Other".
constexpr std::size_t MAX_OPTIONS = 3;
// Every question kind carries this same header.
constexpr std::string_view HEADER = "Agent";

json::Json option_json(const PickOption& option) {
  json::Json o = json::Json::object();
  o["label"] = option.label;
  o["description"] = option.description;
  return o;
}

// The question kinds share their first keys.
json::Json question(std::string_view kind, std::string_view text, const std::vector<PickOption>& options) {
  json::Json spec = json::Json::object();
  spec["kind"] = kind;
  spec["header"] = HEADER;
  spec["question"] = text;
  json::Json list = json::Json::array();
  for (const PickOption& option : options) list.push_back(option_json(option));
  spec["options"] = std::move(list);
  return spec;
}

// Line feeds go only between lines: ["a","b"] gives "a\nb", and an empty list gives "".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The current folder resolved, once per answer (empty when it cannot be
// read).
fs::path repo_path() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // With an empty path, same_folder matches no record that names a folder, so every such perch
  // counts as another repo's.
  return ec ? fs::path() : canonical_or_raw(cwd);
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  // Iterating "/a/b/" yields a final empty element; dropping it makes "/a/b/" and "/a/b" compare
  // equal.
  for (const fs::path& part : path)
    if (!part.empty()) parts.push_back(platform::utf8_of(part));
  return parts;
}

}  // namespace

const std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

void sort_by_recency(std::vector<HistoryItem>& items) {
  std::sort(items.begin(), items.end(), [](const HistoryItem& a, const HistoryItem& b) {
    // Larger Unix seconds come first, e.g. 200 before 100; items whose time did not parse hold 0
    // and sink to the end.
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    return a.id < b.id;  // char_traits<char> compares as unsigned bytes
  });
}

PickOption fork_option(const HistoryItem& item, const fs::path& repo, std::int64_t now) {
  const std::string_view mark = perch_matches_repo(item.id, repo) ? "this repo" : "other repo";
  return {fmt::format("Fork {}", item.id), fmt::format("live ({}, {})", relative_time(item.last_active, now), mark)};
}

PickOption pick_option(const HistoryItem& item, std::int64_t now) {
  return {item.id, relative_time(item.last_active, now)};
}

std::string pick_line(const HistoryItem& item, std::int64_t now) {
  return fmt::format("- {} \u2014 {}", item.id, relative_time(item.last_active, now));
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id) {
  return prefix ? fmt::format("{}-{}", *prefix, starter_id) : std::string(starter_id);
}

PickOption starter_option(const std::optional<std::string>& prefix, const Starter& starter) {
  return {starter_label(prefix, starter.id), std::string(starter.description)};
}

std::string starter_line(const std::optional<std::string>& prefix, const Starter& starter) {
  return fmt::format("- {} \u2014 {}", starter_label(prefix, starter.id), starter.description);
}

bool is_repo_prefix_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::optional<std::string> sanitize_repo_prefix(std::string_view folder_name) {
  std::string prefix;
  for (char c : folder_name) {
    // Characters outside the set are dropped, not replaced: "my repo.v2" gives "myrepov2"; at 52
    // kept characters the rest is ignored.
    if (prefix.size() == MAX_REPO_PREFIX_CHARS) break;
    if (is_repo_prefix_char(c)) prefix += c;
  }
  // A folder name with no allowed character gives no prefix, so the starters are offered bare.
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

std::optional<std::string> repo_prefix_from_cwd() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto name = folder_name_text(cwd);
  if (!name) return std::nullopt;
  return sanitize_repo_prefix(*name);
}

fs::path canonical_or_raw(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<std::string> folder_name_text(const fs::path& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  // "/" as the last component is the root itself, and "." or ".." name no folder of their own.
  if (last == "/" || last == "." || last == ".." || !is_valid_utf8(last)) return std::nullopt;
  return last;
}

bool perch_matches_repo(std::string_view id, const fs::path& repo) {
  // A history item's id is text: it names a perch folder only when it is a
  // name of the id alphabet.
  auto perch = validate_id_chars(id);
  auto record = perch ? read_perch_record(*perch) : std::nullopt;
  // A perch without a readable folder of its own counts as this
  // repository's.
  if (!record || !record->cwd) return true;
  // Both sides are resolved, so a record naming a symlink to this folder still matches.
  return same_folder(canonical_or_raw(platform::path_from_utf8(*record->cwd)), repo);
}

json::Json spec_prompt_new() {
  const auto prefix = repo_prefix_from_cwd();
  std::vector<PickOption> options;
  // The first three of the pool become options; all ten are listed in the addendum, each with the
  // same prefix.
  for (std::size_t i = 0; i < MAX_OPTIONS; ++i) options.push_back(starter_option(prefix, STARTER_POOL[i]));
  std::vector<std::string> pool;
  for (const Starter& starter : STARTER_POOL) pool.push_back(starter_line(prefix, starter));
  json::Json spec =
      question("prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.", options);
  spec["body_addendum"] = fmt::format(
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\nFull starter "
      "pool:\n{}\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{{1,64}}.)",
      joined_lines(pool));
  return spec;
}

json::Json spec_all_live(const std::vector<HistoryItem>& live, std::int64_t now, const fs::path& repo) {
  std::vector<PickOption> options;
  for (std::size_t i = 0; i < live.size() && i < MAX_OPTIONS; ++i) options.push_back(fork_option(live[i], repo, now));
  return question("all-live",
                  "All known agents in this repo are currently live. Fork one or type a fresh name in Other.", options);
}

json::Json spec_auto(std::string_view id) {
  json::Json spec = json::Json::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

json::Json spec_pick(const std::vector<HistoryItem>& offline, std::int64_t now) {
  std::vector<PickOption> options;
  for (std::size_t i = 0; i < offline.size() && i < MAX_OPTIONS; ++i) options.push_back(pick_option(offline[i], now));
  std::vector<std::string> lines;
  for (const HistoryItem& item : offline) lines.push_back(pick_line(item, now));
  json::Json spec = question("pick", "Which agent to launch?", options);
  spec["body_addendum"] =
      fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)", joined_lines(lines));
  return spec;
}

json::Json spec_from_history() {
  const LiveAgentIds history = agent_ids::read_local();
  const std::int64_t now = platform::unix_now();
  const fs::path repo = repo_path();
  std::vector<HistoryItem> live;
  std::vector<HistoryItem> offline;
  for (const AgentEntry& entry : history.ids) {
    // An id that is no agent id would become a perch path here and an
    // option (a fork's or a start's argument) in the answer.
    auto id = validate_agent_id(entry.id);
    if (!id) continue;
    // The id is kept as stored; its last activity is 0 when the stored time does not parse.
    HistoryItem item{entry.id, iso_to_epoch(entry.last_active)};
    (is_perch_online(*id) ? live : offline).push_back(std::move(item));
  }
  sort_by_recency(live);
  sort_by_recency(offline);
  // Offline counts decide first: two live and one offline gives "auto", and "all-live" only comes
  // when nobody is offline.
  if (live.empty() && offline.empty()) return spec_prompt_new();
  if (offline.empty()) return spec_all_live(live, now, repo);
  if (offline.size() == 1) return spec_auto(offline.front().id);
  return spec_pick(offline, now);
}

json::Json spec_resolve(std::string_view name) {
  json::Json spec = json::Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // An invalid name gets the error form at once, without reading the history or the perches.
  if (auto valid = validate_agent_id(name); !valid) {
    spec["error"] = "invalid id: " + valid.error().display();
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = json::Json::array();
    return spec;
  }
  const LiveAgentIds history = agent_ids::read_local();
  // An exact text match against every stored id, including ids that would fail validation.
  const bool in_history =
      std::any_of(history.ids.begin(), history.ids.end(), [&](const AgentEntry& entry) { return entry.id == name; });
  const fs::path repo = repo_path();
  bool live = false;
  std::vector<std::string> other_repos;
  // Keeps the first-seen order and lists each folder name once.
  const auto add_once = [&](std::string repo_name) {
    if (std::find(other_repos.begin(), other_repos.end(), repo_name) == other_repos.end())
      other_repos.push_back(std::move(repo_name));
  };
  // A failed enumeration leaves live false and other_repos empty instead of failing the answer.
  if (auto perches = enumerate_perches()) {
    // Live by the flat perch folder of the perch's name (a nested perch too
    // goes by the top-level folder of its name): a name from the listing,
    // one path component whatever it holds.
    const auto kivery = kivery_dir();
    for (const PerchEntry& perch : *perches) {
      // Perches are matched by the kiv id in their record, not by their folder name; worker
      // perches never count.
      if (is_worker_perch(perch.id) || perch.info.kiv_id != name) continue;
      if (kivery && is_perch_online_at(*kivery / platform::path_from_utf8(perch.id))) live = true;
      if (perch.info.cwd) {
        // A perch in this very folder is not another repo, so it adds nothing to the list.
        if (same_folder(canonical_or_raw(platform::path_from_utf8(*perch.info.cwd)), repo)) continue;
        if (auto folder = folder_name_text(platform::path_from_utf8(*perch.info.cwd))) add_once(std::move(*folder));
      } else if (!in_history) {
        add_once("<unknown>");
      }
    }
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = other_repos;
  return spec;
}

json::Json build_spec(const std::optional<std::string>& name) {
  return name ? spec_resolve(*name) : spec_from_history();
}

ExitStatus run_live_pick_spec(const cli::LiveCommands::PickSpec& command) {
  // The only failure: once the kivery folder is found the answer is always written and the exit is
  // 0.
  if (auto kivery = kivery_dir(); !kivery) return stop_with(kivery.error());
  const std::string line = json::dump_compact(build_spec(command.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
