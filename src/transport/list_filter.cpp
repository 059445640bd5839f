#include "transport/list_filter.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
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

// The top folder of the perch tree, held open: every perch folder below it
// is read by its path from there.
struct Kivery {
  const fs::path& path;
  const platform::OpenFolder& folder;

  // The path of `file` in the perch folder at `relative`.
  static std::string entry(const std::string& relative, std::string_view file) {
    std::string path;
    path.reserve(relative.size() + 1 + file.size());
    return path.append(relative).append("/").append(file);
  }
};

// What one perch folder holds, as the listing sorts it.
struct FolderLook {
  std::string name{};      // the folder's own name
  std::string relative{};  // its path from the kivery folder
  std::string id{};        // the name, lossy UTF-8
  bool nested = false;     // in another perch's `nested` folder
  // That perch's id, when its folder's name is UTF-8.
  std::optional<std::string> parent_id{};
  std::optional<std::string> info_text{};
  std::optional<InfoJson> record{};
  PerchClass perch_class = PerchClass::Offline;
  bool filtered_out = false;  // a record whose state the listing leaves out
};

// The id whose live wrapper keeps a record-less folder from being an orphan.
std::string orphan_key(const FolderLook& look) {
  if (look.id.ends_with(PSYCHE_SUFFIX)) return look.id.substr(0, look.id.size() - PSYCHE_SUFFIX.size());
  return look.parent_id.value_or(look.id);
}

// A folder changed less than the grace ago may be a perch still being set
// up.
bool is_orphan(const Kivery& kivery, const FolderLook& look, const WrapperSelves& wrappers) {
  return !wrappers.alive(orphan_key(look)) && unchanged_for(kivery.path / look.relative, list_orphan_grace_secs());
}

bool passes_here(std::string_view id, const std::optional<std::vector<std::string>>& here) {
  return !here || here->empty() || perch_has_any_repo_history(id, *here);
}

// Counted from the row's own folder, by a reader that makes no spool where
// none is: a folder the listing made one in would count as an orphan the next
// time. The count only reads, so that a home the process may not write still
// shows it; a spool of the older layout, which only a writer brings up to
// date, is counted by one.
Result<std::uint64_t, std::string> pending_at(SpoolReader& spools, const fs::path& dir) {
  auto count = spools.count_pending_at(dir);
  if (!count && spool_exists_at(dir)) count = pending_count_at(dir);
  if (!count) return Err{count.error().message};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

// The row of a looked-at folder, which gives up its id and text.
ListedPerch make_row(const Kivery& kivery, FolderLook& look, bool online, std::string suffix) {
  std::string dump;
  if (look.info_text && is_valid_utf8(*look.info_text)) {
    const std::string_view trimmed = trim(*look.info_text);
    dump = trimmed.size() == look.info_text->size() ? std::move(*look.info_text) : std::string(trimmed);
  }
  std::optional<PerchState> state;
  // The record of the dump as printed (trimmed, and only when UTF-8).
  if (look.record && !dump.empty()) state = look.record->state;
  return ListedPerch{.id = std::move(look.id),
                     .info_dump = std::move(dump),
                     .state = state,
                     .suffix = std::move(suffix),
                     .dir = kivery.path / look.relative,
                     .nested = look.nested,
                     .parent_id = look.parent_id,
                     .online = online};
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

// The class of a perch folder from whether its `ready` is there and the
// pids its info.json records, which `recorded_pids` gives only when asked
// (absent when there is no info.json); `ready_holder` looks at the lock on
// that `ready`.
template <class RecordedPidsOf, class ReadyHolder>
PerchClass classify(bool ready, std::string_view id, RecordedPidsOf recorded_pids, ReadyHolder ready_holder,
                    const WrapperSelves& wrappers) {
  if (!ready) return PerchClass::Offline;
  if (psyche_protected(id, wrappers)) return PerchClass::Online;
  const std::optional<RecordedPids> recorded = recorded_pids();
  if (!recorded) return PerchClass::Offline;
  const auto [pid, parent] = *recorded;
  if (!pid) return PerchClass::Online;
  // 0 names no process: a worker perch records it from birth and is offline
  // by design, not stale; its `ready` stays for the hooks that go by it.
  if (*pid == 0) return PerchClass::Offline;
  if (is_listener_alive_by(*pid, id, ready_holder)) return PerchClass::Online;
  if (parent && is_process_alive(*parent)) return PerchClass::Online;
  return PerchClass::Stale;
}

// Reads the folder's record once and classes the folder; only reads.
void look_at(Kivery& kivery, FolderLook& look, const StateFilter& state_filter, const WrapperSelves& wrappers) {
  look.id = lossy_utf8(look.name);
  if (auto text = kivery.folder.read_record_file(kivery.entry(look.relative, "info.json")))
    look.info_text = std::move(*text);
  if (look.info_text) look.record = InfoJson::parse(*look.info_text);
  if (look.record && !state_filter(look.record->state)) {
    look.filtered_out = true;
    return;
  }
  const auto recorded_pids = [&]() -> std::optional<RecordedPids> {
    if (look.record) return RecordedPids{look.record->pid.number(), look.record->parent_pid};
    if (look.info_text) return recorded_pids_in(*look.info_text);
    // An info.json that is there but cannot be read records no pid.
    if (kivery.folder.exists(kivery.entry(look.relative, "info.json"))) return RecordedPids{};
    return std::nullopt;
  };
  const std::string ready = kivery.entry(look.relative, "ready");
  const auto ready_holder = [&] { return kivery.folder.lock_holder(ready); };
  look.perch_class = classify(kivery.folder.exists(ready), look.id, recorded_pids, ready_holder, wrappers);
}

// Every top-level perch folder and, one level down, the folders of each
// `nested` folder, looked at in turn; each look is handed to `take`.
template <class Take>
void look_at_perch_folders(Kivery& kivery, const StateFilter& state_filter, const WrapperSelves& wrappers,
                           Take take) {
  for (std::string& name : kivery.folder.folder_names(".")) {
    const std::string nested_dir = name + "/nested";
    std::vector<std::string> nested = kivery.folder.folder_names(nested_dir);
    std::optional<std::string> parent_id;
    if (is_valid_utf8(name)) parent_id = name;
    FolderLook top{.name = name, .relative = std::move(name)};
    look_at(kivery, top, state_filter, wrappers);
    take(top);
    for (std::string& child : nested) {
      std::string relative = nested_dir + "/" + child;
      FolderLook look{
          .name = std::move(child), .relative = std::move(relative), .nested = true, .parent_id = parent_id};
      look_at(kivery, look, state_filter, wrappers);
      take(look);
    }
  }
}

// A row and the name of its folder, which places it.
struct PlacedRow {
  std::string name{};
  bool nested = false;
  ListedPerch row{};
};

// The rows by their folder's own name, byte by byte; a top-level folder
// comes before a nested one of the same name, and nested ones of the same
// name stay in the order they were found.
std::vector<ListedPerch> in_name_order(std::vector<PlacedRow> placed) {
  std::vector<PlacedRow*> order;
  order.reserve(placed.size());
  for (PlacedRow& row : placed) order.push_back(&row);
  // The names are sorted, not the rows: a row is a large thing to move.
  std::stable_sort(order.begin(), order.end(), [](const PlacedRow* a, const PlacedRow* b) {
    return std::tie(a->name, a->nested) < std::tie(b->name, b->nested);
  });
  std::vector<ListedPerch> rows;
  rows.reserve(order.size());
  for (PlacedRow* row : order) rows.push_back(std::move(row->row));
  return rows;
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

namespace {

// The name `up` components before the path's last one, read from the path's
// own split (no path is built); empty when there is none or it is the root.
std::string name_before_last(const fs::path& path, std::ptrdiff_t up) {
  if (std::distance(path.begin(), path.end()) <= up) return {};
  // The iterator is kept: some libraries hold the component inside it.
  const auto at = std::prev(path.end(), up + 1);
  const std::string& name = at->native();
  if (name.starts_with('/')) return {};
  return name;
}

}  // namespace

bool is_nested_perch(const fs::path& path) { return name_before_last(path, 1) == "nested"; }

std::optional<std::string> nested_parent_id(const fs::path& path) {
  const std::string name = name_before_last(path, 2);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

PerchClass classify_perch(const fs::path& dir, std::string_view id) {
  const auto recorded_pids = [&]() -> std::optional<RecordedPids> {
    if (!file_exists(info_file_at(dir))) return std::nullopt;
    return read_recorded_pids(dir);
  };
  const auto ready_holder = [&] { return platform::lock_holder(ready_file_at(dir)); };
  return classify(file_exists(ready_file_at(dir)), id, recorded_pids, ready_holder, WrapperSelves::look());
}

Result<PerchListing, Stop> collect(ListMode mode, const std::optional<std::vector<std::string>>& here,
                                   const StateFilter& state_filter, PendingCounts pending) {
  auto kivery_path = kivery_dir();
  if (!kivery_path) return Err{kivery_path.error()};
  const WrapperSelves wrappers = WrapperSelves::look();
  PerchListing listing;
  // A kivery folder that cannot be read holds no perch.
  const auto kivery_folder = platform::OpenFolder::open(*kivery_path);
  if (!kivery_folder) return listing;
  Kivery kivery{*kivery_path, *kivery_folder};
  std::vector<PlacedRow> online, offline;
  const auto place = [](std::vector<PlacedRow>& rows, FolderLook& look, ListedPerch row) {
    rows.push_back(PlacedRow{std::move(look.name), look.nested, std::move(row)});
  };
  look_at_perch_folders(kivery, state_filter, wrappers, [&](FolderLook& look) {
    if (look.filtered_out) return;
    switch (look.perch_class) {
      case PerchClass::Online:
        ++listing.online_count;
        if (shows_online(mode) && passes_here(look.id, here)) place(online, look, make_row(kivery, look, true, ""));
        break;
      case PerchClass::Stale: {
        std::error_code ec;
        fs::remove(kivery.path / kivery.entry(look.relative, "ready"), ec);
        if (shows_offline(mode) && passes_here(look.id, here))
          place(offline, look, make_row(kivery, look, false, std::string(STALE_SUFFIX)));
        break;
      }
      case PerchClass::Offline:
        if (!look.record) {
          if (is_orphan(kivery, look, wrappers)) ++listing.orphan_count;
        } else if (shows_offline(mode) && passes_here(look.id, here)) {
          place(offline, look, make_row(kivery, look, false, ""));
        }
        break;
    }
  });
  listing.online = in_name_order(std::move(online));
  listing.offline = in_name_order(std::move(offline));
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
    if (row.nested) {
      nested.push_back(std::move(row));
      continue;
    }
    index[row.id] = grouped.groups.size();
    grouped.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (ListedPerch& row : nested) {
    auto at = row.parent_id ? index.find(*row.parent_id) : index.end();
    if (at == index.end())
      grouped.orphans.push_back(std::move(row));
    else
      grouped.groups[at->second].children.push_back(std::move(row));
  }
  return grouped;
}

}  // namespace kiv::list_filter
