/*
 * Fills a CurrentStamp for stamp_folder from the repository's own files through RepoFiles and from
 * answers stored in KeptFacts, falling back to git runs. from_files returns absent whenever the
 * files leave a doubt, such as a failed lookup or an unreadable HEAD, and current_stamp then
 * computes everything through stamp_at and the commits_*_in helpers. KeptFacts loads its JSON
 * object on first get or put; puts mark it changed, and from_files calls save once at the end.
 * Facts are read from or added to the store only when plain_history holds; otherwise git is asked
 * each time.
 */
#include "store/repo_facts.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/git.hpp"
#include "store/repo_files.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// In the status folder; the leading dot keeps it apart from the
// `<self id>.json` records there.
constexpr std::string_view FACTS_FILE = ".repo-facts.json";

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The whole text must parse as a decimal no greater than UINT64_MAX.
  return parse_decimal(*text, UINT64_MAX);
}

std::string subject_key(const RepoFiles& repo, const std::string& commit) {
  // With common dir "/w/.git" and commit c the key is "subject /w/.git c". Work trees share a
  // common dir, so they share entries.
  return "subject " + platform::utf8_of(repo.common_dir()) + " " + commit;
}

std::string count_key(const RepoFiles& repo, const std::string& from, const std::string& to) {
  // For example "count /w/.git a..b"; the "count" prefix keeps these keys apart from subject keys
  // in the same object.
  return "count " + platform::utf8_of(repo.common_dir()) + " " + from + ".." + to;
}

// The commits in from..to: kept, else counted by git and kept.
std::optional<std::uint64_t> count_between(const fs::path& folder, RepoFiles& repo, KeptFacts& kept,
                                           const std::string& from, const std::string& to) {
  const std::string key = count_key(repo, from, to);
  // A stored text that does not parse falls through to git, and the new count then replaces it.
  if (auto known = parse_count(kept.get(key))) return known;
  auto count = parse_count(git_stdout({"rev-list", "--count", from + ".." + to}, folder));
  // Only a count git gave is stored, so a failed git run is simply tried again next time.
  if (count) kept.put(key, std::to_string(*count));
  return count;
}

// The stamp and counts from the files and the kept facts; absent when the
// files leave a doubt that only git settles.
std::optional<CurrentStamp> from_files(const fs::path& folder, const std::optional<std::string>& since) {
  auto lookup = RepoFiles::look_up(folder);
  if (!lookup) return std::nullopt;
  CurrentStamp current;
  current.stamp.machine = hostname();
  // The machine is set before this branch, so a stamp outside a repository still carries it.
  if (!lookup->inside) {
    // git fails outside a repository: no head, no counts.
    current.stamp.project = stamp_project(std::nullopt, folder);
    warn_stamp_without_head();
    return current;
  }
  RepoFiles& repo = *lookup->repo;
  auto head = repo.head();
  // An unborn or ambiguous branch or an unreadable HEAD gives absent, and current_stamp then asks
  // git.
  if (!head) return std::nullopt;
  Stamp& s = current.stamp;
  s.project = stamp_project(platform::utf8_of(repo.top()), folder);
  s.head_sha = head->commit;
  s.branch = head->short_name;

  // Without grafts, replacements or a shallow boundary a commit id settles
  // its subject and its history, so what git said once can be kept.
  const bool plain = repo.plain_history();
  KeptFacts kept;
  const std::string subject_at = subject_key(repo, head->commit);
  // Without plain history, git is always asked and nothing is stored.
  std::optional<std::string> subject = plain ? kept.get(subject_at) : std::nullopt;
  if (!subject) {
    subject = git_stdout({"log", "-1", "--pretty=%s", head->commit}, folder);
    if (subject && plain) kept.put(subject_at, *subject);
  }
  // The full subject is stored and capped only here.
  if (subject) s.head_subject = cap_subject_72(*subject);

  // An id equal to HEAD gives 0 without git. A full object id with plain history is counted as
  // since..head through the store. Abbreviated ids, reference names and histories that are not
  // plain go to git.
  if (since) {
    if (*since == head->commit)
      current.commits_since = 0;
    else if (plain && is_full_object_id(*since))
      current.commits_since = count_between(folder, repo, kept, *since, head->commit);
    else
      current.commits_since = commits_since_in(folder, *since);
  }

  // A detached HEAD has no upstream; git then fails.
  if (head->branch_ref) {
    auto upstream = repo.upstream_of(*head->branch_ref);
    std::optional<std::string> upstream_commit;
    if (upstream && !upstream->empty()) upstream_commit = repo.commit_of(*upstream);
    // upstream_of answers absent for doubt, an empty text for no upstream, else a tracking
    // reference. An absent answer, or a tracking reference with no readable commit, goes to git;
    // an upstream equal to HEAD gives 0.
    if (!upstream || (!upstream->empty() && !upstream_commit))
      current.commits_unpulled = commits_unpulled_in(folder);
    else if (upstream->empty())
      current.commits_unpulled = std::nullopt;  // no upstream configured: git fails
    else if (*upstream_commit == head->commit)
      current.commits_unpulled = 0;
    else if (plain)
      current.commits_unpulled = count_between(folder, repo, kept, head->commit, *upstream_commit);
    else
      current.commits_unpulled = commits_unpulled_in(folder);
  }
  // This writes only if some put happened.
  kept.save();
  return current;
}

}  // namespace

// path_ stays empty here; load then places the file in status_dir.
KeptFacts::KeptFacts() = default;

KeptFacts::KeptFacts(fs::path file) : path_(std::move(file)) {}

KeptFacts::~KeptFacts() = default;

std::optional<std::string> KeptFacts::get(const std::string& key) {
  load();
  const json::Json* value = json::find(*facts_, key);
  // A key whose value is not a string reads as absent.
  const std::string* text = value != nullptr ? json::as_string(*value) : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

void KeptFacts::put(const std::string& key, std::string value) {
  load();
  // While the object holds more than MAX_KEPT_FACTS entries, the entry at begin() is dropped;
  // which one that is follows json::Json's ordering of keys.
  facts_->erase(key);
  (*facts_)[key] = std::move(value);
  while (facts_->size() > MAX_KEPT_FACTS) facts_->erase(facts_->begin());
  // This is set even when the value put equals the one already stored.
  changed_ = true;
}

void KeptFacts::save() {
  // Write failures are ignored, and without a path (no status folder) nothing is written.
  if (changed_ && path_) (void)atomic_write_string(*path_, json::dump_compact(*facts_));
}

void KeptFacts::load() {
  if (loaded_) return;
  // This is marked before reading, so a missing or unreadable file is not tried again, and facts_
  // is an empty object for get and put.
  loaded_ = true;
  facts_ = std::make_unique<json::Json>(json::Json::object());
  if (!path_) {
    auto folder = status_dir();
    if (!folder) return;
    path_ = *folder / std::string(FACTS_FILE);
  }
  auto text = platform::read_record_file(*path_);
  if (!text) return;
  // A file that is not a JSON object leaves the store empty, and the next save replaces that file.
  if (auto parsed = json::parse(*text); parsed && parsed->is_object()) *facts_ = std::move(*parsed);
}

CurrentStamp current_stamp(const std::optional<std::string>& since) {
  const fs::path folder = stamp_folder();
  if (auto known = from_files(folder, since)) return std::move(*known);
  CurrentStamp current{stamp_at(folder), std::nullopt, std::nullopt};
  // commits_since is computed only when `since` is given; commits_unpulled is always asked of git
  // here.
  if (since) current.commits_since = commits_since_in(folder, *since);
  current.commits_unpulled = commits_unpulled_in(folder);
  return current;
}

}  // namespace kiv
