#include "registry/perch_enum.hpp"

#include <chrono>
#include <set>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

thread_local std::optional<std::uint64_t> orphan_grace_override;
thread_local std::optional<std::uint64_t> list_orphan_grace_override;

void collect_perch_entry(const fs::path& folder, std::vector<PerchEntry>& out) {
  auto text = platform::read_record_file(folder / "info.json");
  if (!text || !is_valid_utf8(*text)) return;
  auto info = InfoJson::parse(*text);
  std::string name = folder.filename().string();
  if (!info || !is_valid_utf8(name)) return;
  out.push_back(PerchEntry{std::move(name), folder, std::move(*info)});
}

bool in_nested_folder(const PerchEntry& e) { return e.path.parent_path().filename() == "nested"; }

std::vector<PerchEntry> dedupe_nested_wins(std::vector<PerchEntry> entries) {
  std::set<std::string> nested_ids;
  for (const auto& e : entries)
    if (in_nested_folder(e)) nested_ids.insert(e.id);
  std::vector<PerchEntry> out;
  for (auto& e : entries)
    if (in_nested_folder(e) || !nested_ids.count(e.id)) out.push_back(std::move(e));
  return out;
}

bool remove_folder(const fs::path& folder) {
  std::error_code ec;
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
  for (const std::string& name : names) out.push_back(dir / name);
  return out;
}

std::vector<fs::path> perch_folder_candidates(const fs::path& kivery) {
  std::vector<fs::path> out;
  for (fs::path& folder : child_folders(kivery)) {
    std::vector<fs::path> nested = child_folders(folder / "nested");
    out.push_back(std::move(folder));
    for (fs::path& child : nested) out.push_back(std::move(child));
  }
  return out;
}

Result<std::vector<PerchEntry>, Stop> enumerate_perches() {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  std::vector<PerchEntry> entries;
  for (const fs::path& folder : perch_folder_candidates(*kivery)) collect_perch_entry(folder, entries);
  return dedupe_nested_wins(std::move(entries));
}

bool unchanged_for(const fs::path& folder, std::uint64_t secs) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(folder, ec);
  const auto now = fs::file_time_type::clock::now();
  if (ec || mtime > now) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
  return static_cast<std::uint64_t>(elapsed) >= secs;
}

bool safe_to_remove(const fs::path& perch_folder) {
  std::error_code ec;
  if (fs::exists(perch_folder / "info.json", ec)) return true;
  return unchanged_for(perch_folder, orphan_grace_secs());
}

std::uint64_t orphan_grace_secs() { return orphan_grace_override.value_or(ORPHAN_GRACE_SECS); }
void set_orphan_grace_override(std::optional<std::uint64_t> secs) { orphan_grace_override = secs; }
std::uint64_t list_orphan_grace_secs() { return list_orphan_grace_override.value_or(LIST_ORPHAN_GRACE_SECS); }
void set_list_orphan_grace_override(std::optional<std::uint64_t> secs) { list_orphan_grace_override = secs; }

Result<std::uint32_t, Stop> sweep_own_orphaned_workers(std::string_view self_id) {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  std::uint32_t removed = 0;
  for (const fs::path& folder : child_folders(*kivery / self_id / "nested")) {
    std::string name = folder.filename().string();
    if (is_worker_perch_path(folder) && is_own_worker(name, self_id) && !is_perch_online_at(folder) &&
        safe_to_remove(folder) && remove_folder(folder))
      ++removed;
  }
  for (const fs::path& folder : child_folders(*kivery)) {
    std::string name = folder.filename().string();
    if (is_own_worker(name, self_id) && !is_perch_online_at(folder) && safe_to_remove(folder) &&
        remove_folder(folder))
      ++removed;
  }
  return removed;
}

}  // namespace kiv
