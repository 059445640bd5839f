/*
 * Lists perch folders in the kivery folder, reads their info.json records, and removes a Self's
 * offline worker perches. PerchFolders::list records each top-level folder and, right after it,
 * the folders of its `nested` folder, with all names in one text block. PerchWalk::open builds
 * that list, then reads ahead the records of nested folders that share a name with a flat folder
 * and marks those flat folders hidden. next then yields the rest in list order, reusing read-ahead
 * records instead of reading them again, and enumerate_perches drains a walk into owned entries.
 * The grace overrides are per-thread state read through orphan_grace_secs and
 * list_orphan_grace_secs.
 */
#include "registry/perch_enum.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// An empty override means the constant default grace applies on this thread.
thread_local std::optional<std::uint64_t> orphan_grace_override;
thread_local std::optional<std::uint64_t> list_orphan_grace_override;

bool remove_folder(const fs::path& folder) {
  std::error_code ec;
  // With an error_code, remove_all reports failure instead of throwing; a path that is already
  // gone removes nothing and reports no error, so it still counts as removed.
  fs::remove_all(folder, ec);
  return !ec;
}

// A worker folder of this Self: its id names the Self as its parent. A
// prefix test alone would take "ada-wolf-w1", a worker of "ada-wolf".
bool is_own_worker(const std::string& name, std::string_view self_id) {
  return is_worker_perch(name) && perch_path::infer_parent(name, PerchKind::Worker) == self_id;
}

}  // namespace

std::vector<fs::path> child_folders(const fs::path& dir) {
  std::vector<std::string> names = platform::folder_names(dir);
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(dir / platform::path_from_utf8(name));
  return out;
}

PerchFolders PerchFolders::list(const platform::OpenFolder& kivery) {
  PerchFolders out;
  std::vector<Entry> top;
  // Appends the name to names_ and records its offset and length. `parent` comes from the caller:
  // top-level names get 0 here and their own index when copied in below, which is what nested(i)
  // (parent != i) tests.
  const auto entry = [&](std::string_view name, std::uint32_t parent) {
    const Entry made{static_cast<std::uint32_t>(out.names_.size()), static_cast<std::uint32_t>(name.size()), parent,
                     is_valid_utf8(name)};
    out.names_.append(name);
    return made;
  };
  kivery.each_folder_name(".", [&](std::string_view name) { top.push_back(entry(name, 0)); });
  out.entries_.reserve(top.size());
  std::string nested;
  for (Entry folder : top) {
    const auto at = static_cast<std::uint32_t>(out.entries_.size());
    folder.parent = at;
    out.entries_.push_back(folder);
    // The kivery-relative "<name>/nested" is built in one reused buffer, and its folders take
    // `at`, the index just given to their top-level folder.
    constexpr std::string_view NESTED = "/nested";
    nested.resize(folder.length + NESTED.size());
    std::memcpy(nested.data(), out.names_.data() + folder.offset, folder.length);
    std::memcpy(nested.data() + folder.length, NESTED.data(), NESTED.size());
    kivery.each_folder_name(nested, [&](std::string_view name) { out.entries_.push_back(entry(name, at)); });
  }
  return out;
}

void PerchFolders::relative(std::size_t i, std::string& out, std::string_view file) const {
  constexpr std::string_view NESTED = "/nested/";
  const std::string_view own = name(i), up = nested(i) ? name(parent(i)) : std::string_view();
  // Written in one go: a walk makes two or three of these a folder.
  out.resize(up.size() + (up.empty() ? 0 : NESTED.size()) + own.size() + (file.empty() ? 0 : 1 + file.size()));
  char* at = out.data();
  const auto put = [&](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  if (!up.empty()) {
    put(up);
    put(NESTED);
  }
  put(own);
  if (!file.empty()) {
    *at++ = '/';
    put(file);
  }
}

Result<PerchWalk, Stop> PerchWalk::open() {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  PerchWalk walk;
  walk.kivery_ = std::move(*kivery);
  walk.folder_ = platform::OpenFolder::open(walk.kivery_);
  // A kivery folder that cannot be opened gives a walk with no folders, so next returns null at
  // once.
  if (!walk.folder_) return walk;
  walk.folders_ = PerchFolders::list(*walk.folder_);
  const PerchFolders& folders = walk.folders_;
  // The nested folders by name, to find the flat folders they hide.
  std::vector<std::uint32_t> nested;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders.nested(i)) nested.push_back(static_cast<std::uint32_t>(i));
  if (nested.empty()) return walk;
  const auto by_name = [&](std::uint32_t a, std::uint32_t b) { return folders.name(a) < folders.name(b); };
  std::sort(nested.begin(), nested.end(), by_name);
  // hidden_ is sized only when nested folders exist, which is why next checks it for emptiness
  // first.
  walk.hidden_.assign(folders.size(), false);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders.nested(i)) continue;
    const auto same = std::equal_range(nested.begin(), nested.end(), static_cast<std::uint32_t>(i), by_name);
    for (auto at = same.first; at != same.second; ++at) {
      InfoJson record;
      const bool reads = walk.read_record(*at, record);
      walk.hidden_[i] = walk.hidden_[i] || reads;
      // Unreadable namesakes are kept as empty entries too, so next skips them without reading
      // them a second time.
      walk.read_ahead_.emplace_back(*at, reads ? std::optional<InfoJson>(std::move(record)) : std::nullopt);
    }
  }
  // Sorted by index and made unique so that next can find an index with lower_bound.
  std::sort(walk.read_ahead_.begin(), walk.read_ahead_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  walk.read_ahead_.erase(std::unique(walk.read_ahead_.begin(), walk.read_ahead_.end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; }),
                         walk.read_ahead_.end());
  return walk;
}

PerchWalk::PerchWalk(PerchWalk&&) noexcept = default;
PerchWalk& PerchWalk::operator=(PerchWalk&&) noexcept = default;
PerchWalk::~PerchWalk() = default;

const platform::OpenFolder* PerchWalk::folder() const { return folder_ ? &*folder_ : nullptr; }

bool PerchWalk::read_record(std::size_t i, InfoJson& record) {
  // A folder whose name is not UTF-8 is never read. Otherwise the file text must itself be valid
  // UTF-8 and parse as a record.
  if (!folders_.utf8(i)) return false;
  folders_.relative(i, relative_, "info.json");
  if (folder_->read_record_file_into(relative_, text_)) return false;
  return is_valid_utf8(text_) && InfoJson::parse_into(text_, record);
}

const PerchVisit* PerchWalk::next() {
  for (; at_ < folders_.size(); ++at_) {
    const std::size_t i = at_;
    if (!hidden_.empty() && hidden_[i]) continue;
    const InfoJson* info = nullptr;
    const auto ahead = std::lower_bound(read_ahead_.begin(), read_ahead_.end(), i,
                                        [](const auto& entry, std::size_t at) { return entry.first < at; });
    // A read-ahead index takes its stored result even when that result is empty, and never falls
    // through to a fresh read.
    if (ahead != read_ahead_.end() && ahead->first == i) {
      if (ahead->second) info = &*ahead->second;
    } else if (read_record(i, record_)) {
      info = &record_;
    }
    if (info == nullptr) continue;
    // at_ moves past this folder before returning, so the next call resumes after it. The returned
    // views point into names_ and relative_, which that call overwrites.
    ++at_;
    folders_.relative(i, relative_);
    visit_ = PerchVisit{folders_.name(i), relative_, folders_.nested(i), info};
    return &visit_;
  }
  return nullptr;
}

Result<std::vector<PerchEntry>, Stop> enumerate_perches() {
  auto walk = PerchWalk::open();
  if (!walk) return Err{walk.error()};
  std::vector<PerchEntry> entries;
  while (const PerchVisit* visit = walk->next())
    entries.push_back(PerchEntry{std::string(visit->id), walk->path_of(*visit), *visit->info});
  return entries;
}

bool unchanged_for(const fs::path& folder, std::uint64_t secs) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(folder, ec);
  const auto now = fs::file_time_type::clock::now();
  // For example, with secs 30, a folder last written 45 s ago gives 45 >= 30, so true.
  if (ec || mtime > now) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
  return static_cast<std::uint64_t>(elapsed) >= secs;
}

bool safe_to_remove(const fs::path& perch_folder) {
  std::error_code ec;
  // A folder with a record may go at once. One without a record must first sit unchanged for the
  // grace, 30 s unless overridden.
  if (fs::exists(perch_folder / "info.json", ec)) return true;
  return unchanged_for(perch_folder, orphan_grace_secs());
}

std::uint64_t orphan_grace_secs() { return orphan_grace_override.value_or(ORPHAN_GRACE_SECS); }
void set_orphan_grace_override(std::optional<std::uint64_t> secs) { orphan_grace_override = secs; }
std::uint64_t list_orphan_grace_secs() { return list_orphan_grace_override.value_or(LIST_ORPHAN_GRACE_SECS); }
void set_list_orphan_grace_override(std::optional<std::uint64_t> secs) { list_orphan_grace_override = secs; }

Result<std::uint32_t, Stop> sweep_own_orphaned_workers(const AgentId& self_id) {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  std::uint32_t removed = 0;
  // First pass: workers in the Self's own nested folder. Second pass: legacy flat workers at the
  // top level. The conditions short-circuit, so a folder is removed only after every check passes,
  // and the count rises only when removal succeeds.
  for (const fs::path& folder : child_folders(*kivery / self_id.str() / "nested")) {
    std::string name = platform::utf8_of(folder.filename());
    if (is_worker_perch_path(folder) && is_own_worker(name, self_id) && !is_perch_online_at(folder) &&
        safe_to_remove(folder) && remove_folder(folder))
      ++removed;
  }
  for (const fs::path& folder : child_folders(*kivery)) {
    std::string name = platform::utf8_of(folder.filename());
    if (is_own_worker(name, self_id) && !is_perch_online_at(folder) && safe_to_remove(folder) &&
        remove_folder(folder))
      ++removed;
  }
  return removed;
}

}  // namespace kiv
