/*
 * Finds the Self perch a hook process belongs to. HookPerches::open only fixes the kivery folder,
 * and walk enumerates the perches once, on first use. It packs each Self-state perch's path, ids
 * and session into one shared text buffer and keeps only offsets. at() rebuilds views into that
 * buffer; selves() narrows the list to perches with a well-formed kiv_id and a ready entry. The
 * lookups try the session cache, then the recorded session, then the parent process, and can patch
 * the found record and the cache. A HookPerch from at() views texts_, so it should not be kept
 * across a lookup that appends a patched session.
 */
#include "hooks/perch_lookup.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "hooks/session_cache.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {

// Stdout is flushed first, so hook output already buffered leaves ahead of the message. Returning
// 0 keeps Claude Code's step from failing.
int end_hook_on_stop(const Stop& stop) {
  const std::string line = stop.message + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 0;
}

// Only the kivery folder is resolved here. The walk waits for first use, so a hook that asks
// nothing reads no perch.
Result<HookPerches, Stop> HookPerches::open() {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  HookPerches perches;
  perches.kivery_ = std::move(*kivery);
  return perches;
}

HookPerches::HookPerches(HookPerches&&) noexcept = default;
HookPerches& HookPerches::operator=(HookPerches&&) noexcept = default;
HookPerches::~HookPerches() = default;

namespace {

// Where `text` begins once appended to `texts`.
std::uint32_t append_text(std::string& texts, std::string_view text) {
  // The offset is taken before appending, so it points at the text's first byte: a buffer of size
  // 10 plus "abc" returns 10.
  const auto at = static_cast<std::uint32_t>(texts.size());
  texts.append(text);
  return at;
}

}  // namespace

void HookPerches::walk() {
  // walked_ is set before the walk, so a failed PerchWalk::open still counts as walked, and the
  // list stays empty for this process.
  if (walked_) return;
  walked_ = true;
  // The kivery folder was had in open(); one that has gone since lists empty.
  auto walk = PerchWalk::open();
  if (!walk) return;
  while (const PerchVisit* visit = walk->next()) {
    const InfoJson& info = *visit->info;
    // Only a Self's perch answers a lookup or gets a block.
    if (!is_self_state(info.state)) continue;
    Stored perch;
    perch.relative = append_text(texts_, visit->relative);
    perch.relative_length = static_cast<std::uint32_t>(visit->relative.size());
    // The folder's own name is the path's tail of the id's length. For example, relative
    // "a/nested/b1" with id "b1" gives a name start of 11 - 2 = 9.
    perch.name = static_cast<std::uint32_t>(visit->relative.size() - visit->id.size());
    // When the record's kiv_id equals the folder name, its text is shared with the path rather
    // than appended a second time.
    if (info.kiv_id == visit->id) {
      perch.kiv_id = perch.relative + perch.name;
    } else {
      perch.kiv_id = append_text(texts_, info.kiv_id);
    }
    perch.kiv_id_length = static_cast<std::uint32_t>(info.kiv_id.size());
    perch.session = append_text(texts_, info.session_id);
    perch.session_length = static_cast<std::uint32_t>(info.session_id.size());
    perch.state = info.state;
    perch.nested = visit->nested;
    // number() is empty for a text pid, so has_pid stays false and at() leaves pid absent.
    if (auto pid = info.pid.number()) {
      perch.has_pid = true;
      perch.pid = *pid;
    }
    if (info.parent_pid) {
      perch.has_parent_pid = true;
      perch.parent_pid = *info.parent_pid;
    }
    perches_.push_back(perch);
  }
}

// Views are rebuilt from the offsets on each call. They point into texts_ and change nothing.
HookPerch HookPerches::at(std::size_t i) const {
  const Stored& s = perches_[i];
  const std::string_view texts = texts_;
  HookPerch perch;
  perch.relative = texts.substr(s.relative, s.relative_length);
  perch.id = perch.relative.substr(s.name);
  perch.kiv_id = texts.substr(s.kiv_id, s.kiv_id_length);
  perch.session_id = texts.substr(s.session, s.session_length);
  perch.nested = s.nested;
  perch.state = s.state;
  if (s.has_pid) perch.pid = s.pid;
  if (s.has_parent_pid) perch.parent_pid = s.parent_pid;
  return perch;
}

std::filesystem::path HookPerches::folder_of(const HookPerch& perch) const {
  return kivery_ / platform::path_from_utf8(perch.relative);
}

const std::vector<HookPerches::SelfPerch>& HookPerches::selves() {
  // Built once per process. A kivery folder that cannot be opened leaves every perch out: the list
  // is empty but still cached.
  if (!selves_) {
    walk();
    selves_.emplace();
    // Each `ready` looked at from the kivery folder held open, as
    // entry_exists looks (is_self_perch): a planted link counts as there.
    const auto kivery = platform::OpenFolder::open(kivery_);
    std::string ready;
    for (std::size_t i = 0; i < perches_.size(); ++i) {
      const HookPerch perch = at(i);
      // The id goes into paths, arguments and lines of output. The state is
      // a Self's already: what is left is the `ready` file.
      auto id = validate_perch_id(perch.kiv_id);
      if (!id) continue;
      // One buffer is reused across perches. The path is relative to the kivery folder held open.
      ready.assign(perch.relative).append("/ready");
      if (!kivery || !kivery->entry_exists(ready)) continue;
      selves_->push_back({static_cast<std::uint32_t>(i), std::move(*id)});
    }
  }
  return *selves_;
}

std::optional<std::uint32_t> HookPerches::parent_pid() {
  // The doubly optional member caches even an absent parent, so get_parent_pid runs at most once.
  if (!parent_pid_) parent_pid_ = get_parent_pid();
  return *parent_pid_;
}

std::optional<PerchId> HookPerches::find_by_parent_pid() {
  const auto& list = selves();  // built first, whatever the walk gives
  auto parent = parent_pid();
  if (!parent) return std::nullopt;
  for (const SelfPerch& self : list)
    if (at(self.index).parent_pid == parent) return self.id;
  return std::nullopt;
}

std::optional<PerchId> HookPerches::find_by_session(std::string_view session_id) { return lookup(session_id, true); }

std::optional<PerchId> HookPerches::find_for_session(std::string_view session_id) {
  return lookup(session_id, false);
}

// Without `patch`, or with a malformed session id, the parent-pid answer is returned untouched. A
// failed patch leaves both the stored text and the cache as they were.
std::optional<PerchId> HookPerches::lookup(std::string_view session_id, bool patch) {
  if (validate_session_id(session_id)) {
    // The cache answers only when the Result holds a value and that optional holds a perch. A
    // cache error falls through to the records.
    if (auto cached = cached_perch_for_session(session_id); cached && *cached) return std::move(**cached);
  }
  for (const SelfPerch& self : selves()) {
    // An empty session id never matches, so a record with no session is never taken for one.
    if (session_id.empty() || at(self.index).session_id != session_id) continue;
    (void)remember_session(session_id, self.id);
    return self.id;
  }
  auto id = find_by_parent_pid();
  if (!id || !patch || !validate_session_id(session_id)) return id;
  for (const SelfPerch& self : selves()) {
    if (self.id != *id) continue;
    if (patch_session_id_at(folder_of(at(self.index)), session_id)) {
      // The record now holds the session: so does what the lookups ask.
      Stored& stored = perches_[self.index];
      // The new session is appended rather than written over the old bytes, which may be shorter.
      // The old text stays in texts_, unused.
      stored.session = append_text(texts_, session_id);
      stored.session_length = static_cast<std::uint32_t>(session_id.size());
      (void)remember_session(session_id, *id);
    }
    break;
  }
  return id;
}

bool patch_session_id_at(const std::filesystem::path& perch_folder, std::string_view session_id) {
  // The whole object is written back, so other members survive. An equal session id returns true
  // without writing, and a failed atomic write returns false.
  auto value = read_perch_json_at(perch_folder, {.record = true});
  if (!value) return false;
  if (const std::string* old = json::as_string((*value)["session_id"]); old && *old == session_id) return true;
  (*value)["session_id"] = std::string(session_id);
  return atomic_write_string(info_file_at(perch_folder), json::dump_compact(*value)).ok();
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!validate_session_id(session_id)) return;
  // Here perch_id may be any folder name. It is resolved with the parent inferred before the
  // record is patched.
  auto folder = perch_path::resolve_checked(perch_id, ParentHint::Infer);
  if (!folder) return;
  if (!patch_session_id_at(*folder, session_id)) return;
  // The folder takes any name of the alphabet; the cache, perch ids alone.
  if (auto cached = validate_perch_id(perch_id)) (void)remember_session(session_id, *cached);
}

}  // namespace kiv
