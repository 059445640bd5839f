#include "transport/list_filter.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "registry/history.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "transport/spool.hpp"

namespace kiv::list_filter {
namespace {

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A Dazeza perch whose Self's wrapper runs counts online whatever its pid.
// The Selves whose wrapper left a pid file, from one look at the status
// folder: a listing then reads the pid files that are there, not one
// possible file per perch. Without that look, every Self may have one.
class WrapperSelves {
 public:
  static WrapperSelves look() {
    WrapperSelves w;
    if (auto status = status_dir())
      if (auto names = wrapper_pid_file_names(*status))
        w.selves_ = std::set<std::string, std::less<>>(std::make_move_iterator(names->begin()),
                                                        std::make_move_iterator(names->end()));
    return w;
  }
  bool alive(std::string_view self_id) const {
    return (!selves_ || selves_->contains(self_id)) && is_wrapper_alive(self_id);
  }

 private:
  std::optional<std::set<std::string, std::less<>>> selves_;
};

bool psyche_protected(std::string_view id, const WrapperSelves& wrappers) {
  return id.ends_with(PSYCHE_SUFFIX) && wrappers.alive(id.substr(0, id.size() - PSYCHE_SUFFIX.size()));
}

// The id whose live wrapper keeps a record-less folder from being an orphan.
std::string orphan_key(const fs::path& dir, std::string_view id) {
  if (id.ends_with(PSYCHE_SUFFIX)) return std::string(id.substr(0, id.size() - PSYCHE_SUFFIX.size()));
  if (is_nested_perch(dir))
    if (auto parent = nested_parent_id(dir)) return *parent;
  return std::string(id);
}

// A folder changed less than the grace ago may be a perch still being set
// up.
bool is_orphan(const fs::path& dir, std::string_view id, const WrapperSelves& wrappers) {
  return !wrappers.alive(orphan_key(dir, id)) && unchanged_for(dir, list_orphan_grace_secs());
}

bool passes_here(std::string_view id, const std::optional<std::vector<std::string>>& here) {
  return !here || here->empty() || perch_has_any_repo_history(id, *here);
}

// Counted from the row's own folder, and only when a spool is there: opening
// a spool creates it, and a folder the listing made would count as an orphan
// the next time. The count only reads, so that a home the process may not
// write still shows it; a spool of the older layout, which only a writer
// brings up to date, is counted by one.
Result<std::uint64_t, std::string> pending_at(SpoolReader& spools, const fs::path& dir) {
  if (!platform::entry_exists(dir / SPOOL_FILE_NAME)) return std::uint64_t{0};
  auto count = spools.count_pending_at(dir);
  if (!count && spool_exists_at(dir)) count = pending_count_at(dir);
  if (!count) return Err{count.error().message};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

// What one perch folder holds, as the listing sorts it.
struct FolderLook {
  std::string name{};  // the folder's own name
  fs::path dir{};
  std::string id{};  // the name, lossy UTF-8
  std::optional<std::string> info_text{};
  std::optional<InfoJson> record{};
  PerchClass perch_class = PerchClass::Offline;
  bool filtered_out = false;  // a record whose state the listing leaves out
};

// The row of a looked-at folder, which gives up its name, path and text.
ListedPerch make_row(FolderLook& look, bool online, std::string suffix) {
  std::string dump;
  if (look.info_text && is_valid_utf8(*look.info_text)) {
    const std::string_view trimmed = trim(*look.info_text);
    dump = trimmed.size() == look.info_text->size() ? std::move(*look.info_text) : std::string(trimmed);
  }
  std::optional<PerchState> state;
  // The record of the dump as printed (trimmed, and only when UTF-8).
  if (look.record && !dump.empty()) state = look.record->state;
  return ListedPerch{std::move(look.id), std::move(dump), state, std::move(suffix), std::move(look.dir), 0, {}, online};
}

// The pending count of a row, or why there is none.
void count_pending(SpoolReader& spools, ListedPerch& row) {
  auto count = pending_at(spools, row.dir);
  if (count) {
    row.pending = *count;
  } else {
    row.pending.reset();
    row.pending_error = count.error();
  }
}

void count_pending(SpoolReader& spools, std::vector<ListedPerch>& rows) {
  for (ListedPerch& row : rows) count_pending(spools, row);
}

// The class of a perch folder; `recorded` holds the pids of its info.json
// when the caller has read it, else the file is looked at here.
PerchClass classify_perch(const fs::path& dir, std::string_view id, const std::optional<RecordedPids>& recorded,
                          const WrapperSelves& wrappers) {
  if (!file_exists(ready_file_at(dir))) return PerchClass::Offline;
  if (psyche_protected(id, wrappers)) return PerchClass::Online;
  if (!recorded && !file_exists(info_file_at(dir))) return PerchClass::Offline;
  const auto [pid, parent] = recorded ? *recorded : read_recorded_pids(dir);
  if (!pid) return PerchClass::Online;
  // 0 names no process: a worker perch records it from birth and is offline
  // by design, not stale; its `ready` stays for the hooks that go by it.
  if (*pid == 0) return PerchClass::Offline;
  if (is_listener_alive(*pid, id)) return PerchClass::Online;
  if (parent && is_process_alive(*parent)) return PerchClass::Online;
  return PerchClass::Stale;
}

// Reads the folder's record once and classes the folder; only reads.
FolderLook look_at(fs::path dir, std::string name, const StateFilter& state_filter, const WrapperSelves& wrappers) {
  FolderLook look{.name = std::move(name), .dir = std::move(dir)};
  look.id = lossy_utf8(look.name);
  if (auto text = platform::read_record_file(info_file_at(look.dir))) look.info_text = std::move(*text);
  if (look.info_text) look.record = InfoJson::parse(*look.info_text);
  if (look.record && !state_filter(look.record->state)) {
    look.filtered_out = true;
    return look;
  }
  std::optional<RecordedPids> pids;
  if (look.record)
    pids = RecordedPids{look.record->pid.number(), look.record->parent_pid};
  else if (look.info_text)
    pids = recorded_pids_in(*look.info_text);
  look.perch_class = classify_perch(look.dir, look.id, pids, wrappers);
  return look;
}

// The top-level folder `name` and the folders of its `nested` folder.
std::vector<FolderLook> look_at_folder_and_nested(const fs::path& kivery, std::string name,
                                                  const StateFilter& state_filter, const WrapperSelves& wrappers) {
  fs::path dir = kivery / name;
  const fs::path nested_dir = dir / "nested";
  std::vector<std::string> nested = platform::folder_names(nested_dir);
  std::vector<FolderLook> looks;
  looks.reserve(1 + nested.size());
  looks.push_back(look_at(std::move(dir), std::move(name), state_filter, wrappers));
  for (std::string& child : nested) {
    fs::path child_dir = nested_dir / child;
    looks.push_back(look_at(std::move(child_dir), std::move(child), state_filter, wrappers));
  }
  return looks;
}

// Every top-level perch folder and, one level down, the folders of each
// `nested` folder, looked at, sorted by their own name byte by byte (stable,
// so a top-level folder comes before a nested one of the same name).
std::vector<FolderLook> look_at_perch_folders(const fs::path& kivery, const StateFilter& state_filter,
                                              const WrapperSelves& wrappers) {
  std::vector<std::string> top = platform::folder_names(kivery);
  std::vector<std::vector<FolderLook>> by_top(top.size());
  for (std::size_t i = 0; i < top.size(); ++i)
    by_top[i] = look_at_folder_and_nested(kivery, std::move(top[i]), state_filter, wrappers);
  std::vector<FolderLook*> order;
  order.reserve(top.size());
  for (std::vector<FolderLook>& group : by_top) order.push_back(&group.front());
  for (std::vector<FolderLook>& group : by_top)
    for (std::size_t j = 1; j < group.size(); ++j) order.push_back(&group[j]);
  // The names are sorted, not the looks: a look is a large thing to move.
  std::stable_sort(order.begin(), order.end(),
                   [](const FolderLook* a, const FolderLook* b) { return a->name < b->name; });
  std::vector<FolderLook> looks;
  looks.reserve(order.size());
  for (FolderLook* look : order) looks.push_back(std::move(*look));
  return looks;
}

}  // namespace

ListMode from_flags(bool all, bool offline) {
  if (offline) return ListMode::Offline;
  return all ? ListMode::All : ListMode::Online;
}

bool shows_online(ListMode mode) { return mode != ListMode::Offline; }
bool shows_offline(ListMode mode) { return mode != ListMode::Online; }

std::string_view mode_name(ListMode mode) {
  switch (mode) {
    case ListMode::Online: return "Online";
    case ListMode::All: return "All";
    case ListMode::Offline: return "Offline";
  }
  return "Online";
}

bool is_nested_perch(const fs::path& path) {
  if (!path.has_parent_path()) return false;
  std::string name = path.parent_path().filename().string();
  return is_valid_utf8(name) && name == "nested";
}

std::optional<std::string> nested_parent_id(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  fs::path grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return std::nullopt;
  std::string name = grandparent.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

PerchClass classify_perch(const fs::path& dir, std::string_view id) {
  return classify_perch(dir, id, std::nullopt, WrapperSelves::look());
}

Result<PerchListing, Stop> collect(ListMode mode, const std::optional<std::vector<std::string>>& here,
                                   const StateFilter& state_filter, PendingCounts pending) {
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  const WrapperSelves wrappers = WrapperSelves::look();
  PerchListing listing;
  for (FolderLook& look : look_at_perch_folders(*kivery, state_filter, wrappers)) {
    if (look.filtered_out) continue;
    switch (look.perch_class) {
      case PerchClass::Online:
        ++listing.online_count;
        if (shows_online(mode) && passes_here(look.id, here)) listing.online.push_back(make_row(look, true, ""));
        break;
      case PerchClass::Stale: {
        std::error_code ec;
        fs::remove(ready_file_at(look.dir), ec);
        if (shows_offline(mode) && passes_here(look.id, here))
          listing.offline.push_back(make_row(look, false, std::string(STALE_SUFFIX)));
        break;
      }
      case PerchClass::Offline:
        if (!look.record) {
          if (is_orphan(look.dir, look.id, wrappers)) ++listing.orphan_count;
        } else if (shows_offline(mode) && passes_here(look.id, here)) {
          listing.offline.push_back(make_row(look, false, ""));
        }
        break;
    }
  }
  if (pending == PendingCounts::Counted) {
    SpoolReader spools;
    count_pending(spools, listing.online);
    count_pending(spools, listing.offline);
  }
  return listing;
}

GroupedPerches group_by_parent(std::vector<ListedPerch> rows) {
  GroupedPerches grouped;
  std::map<std::string, std::size_t> index;
  std::vector<ListedPerch> nested;
  for (ListedPerch& row : rows) {
    if (is_nested_perch(row.dir)) {
      nested.push_back(std::move(row));
      continue;
    }
    index[row.id] = grouped.groups.size();
    grouped.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (ListedPerch& row : nested) {
    auto parent = nested_parent_id(row.dir);
    auto at = parent ? index.find(*parent) : index.end();
    if (at == index.end())
      grouped.orphans.push_back(std::move(row));
    else
      grouped.groups[at->second].children.push_back(std::move(row));
  }
  return grouped;
}

}  // namespace kiv::list_filter
