#include "transport/list_filter.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "registry/history.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "transport/spool.hpp"

namespace kiv::list_filter {
namespace {

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
constexpr std::string_view INFO_FILE = "info.json";
constexpr std::string_view READY_FILE = "ready";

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
    if (auto status = status_dir()) {
      if (auto names = wrapper_pid_file_names(*status))
        w.selves_ = std::set<std::string, std::less<>>(std::make_move_iterator(names->begin()),
                                                        std::make_move_iterator(names->end()));
      w.status_ = std::move(*status);
    }
    return w;
  }
  // `self_name` is taken from a folder's name, whatever it is: it names the
  // pid file that the status folder's listing found under it.
  bool alive(std::string_view self_name) const {
    if (!status_ || (selves_ && !selves_->contains(self_name))) return false;
    return is_wrapper_alive_at(wrapper_pid_file_at(*status_, self_name));
  }

 private:
  std::optional<fs::path> status_;
  std::optional<std::set<std::string, std::less<>>> selves_;
};

bool psyche_protected(std::string_view id, const WrapperSelves& wrappers) {
  return id.ends_with(PSYCHE_SUFFIX) && wrappers.alive(id.substr(0, id.size() - PSYCHE_SUFFIX.size()));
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

// The repository filter reads the record of the flat perch of the row's id
// (a nested row too goes by the top-level folder of its name). The id is a
// folder's name from the listing, one path component whatever it holds.
bool passes_here(const fs::path& kivery, std::string_view id, const std::optional<std::vector<std::string>>& here) {
  return !here || here->empty() || perch_has_any_repo_history_at(kivery / platform::path_from_utf8(id), *here);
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

// The pending count of a row, or why there is none.
void count_pending(SpoolReader& spools, std::vector<ListedPerch>& rows) {
  for (ListedPerch& row : rows) {
    auto count = pending_at(spools, row.dir);
    if (count) {
      row.pending = *count;
    } else {
      row.pending.reset();
      row.pending_error = count.error();
    }
  }
}

struct Sorted {
  std::uint64_t head;
  std::uint32_t folder;
};

// Sorted by head, and in the order given where heads are equal: one pass of
// a counting sort per byte of the head, lowest first, each pass kept stable;
// a byte that is the same in every head needs no pass.
void sort_by_head(std::vector<Sorted>& items) {
  std::vector<Sorted> other(items.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 257> at{};
    for (const Sorted& item : items) ++at[((item.head >> shift) & 0xff) + 1];
    if (std::find(at.begin() + 1, at.end(), items.size()) != at.end()) continue;
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const Sorted& item : items) other[at[(item.head >> shift) & 0xff]++] = item;
    items.swap(other);
  }
}

// The walk of the listing: every perch folder looked at once, in the order
// of their names, and a small row kept for each that the mode shows. What a
// folder's look needs beyond its row (its record, its text) is held only
// while it is looked at, so that a large home costs its names and its rows.
class Walk {
 public:
  // One row: its folder, its class, the state its record shows, and where
  // its dump stands in `dumps_` when the dumps are kept.
  struct Row {
    std::uint32_t folder = 0;
    std::uint32_t dump_block = 0, dump = 0, dump_length = 0;
    PerchClass perch_class = PerchClass::Offline;
    std::optional<PerchState> state{};
  };

  Walk(const fs::path& kivery, const platform::OpenFolder& folder, bool keep_dumps)
      : kivery_(kivery), folder_(folder), folders_(PerchFolders::list(folder)), keep_dumps_(keep_dumps) {}

  void run(ListMode mode, const std::optional<std::vector<std::string>>& here, const StateFilter& state_filter) {
    // All folders together by their own name, byte by byte; a top-level
    // folder before a nested one of the same name, nested ones of the same
    // name in the order they were found.
    // Each name's first eight bytes, as a number that orders as they do,
    // settle the order of most folders.
    std::vector<Sorted> order(folders_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string_view name = folders_.name(i);
      std::uint64_t head = 0;
      for (std::size_t b = 0; b < 8; ++b)
        head = (head << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
      order[i] = Sorted{head, static_cast<std::uint32_t>(i)};
    }
    sort_by_head(order);
    // Folders whose heads are equal, in the order found: by the rest of
    // their names, then a top-level one first.
    for (std::size_t from = 0; from < order.size();) {
      std::size_t to = from + 1;
      while (to < order.size() && order[to].head == order[from].head) ++to;
      if (to - from > 1)
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(to),
                         [&](const Sorted& a, const Sorted& b) {
                           const std::string_view x = folders_.name(a.folder), y = folders_.name(b.folder);
                           if (const int c = x.compare(y); c != 0) return c < 0;
                           return !folders_.nested(a.folder) && folders_.nested(b.folder);
                         });
      from = to;
    }
    for (const Sorted& at : order) look_at(at.folder, mode, here, state_filter);
  }

  const PerchFolders& folders() const { return folders_; }
  const std::vector<Row>& online() const { return online_; }
  const std::vector<Row>& offline() const { return offline_; }
  std::size_t online_count() const { return online_count_; }
  std::size_t orphan_count() const { return orphan_count_; }

  // A folder's id: its name, characters that are not UTF-8 replaced.
  std::string_view id_of(std::uint32_t folder, std::string& room) const {
    const std::string_view name = folders_.name(folder);
    if (folders_.utf8(folder)) return name;
    room = lossy_utf8(name);
    return room;
  }
  // The id of the perch a nested folder is in, when its name is UTF-8.
  std::optional<std::string_view> parent_id_of(std::uint32_t folder) const {
    if (!folders_.nested(folder) || !folders_.utf8(folders_.parent(folder))) return std::nullopt;
    return folders_.name(folders_.parent(folder));
  }
  std::string_view dump_of(const Row& row) const {
    if (row.dump_length == 0) return {};
    return std::string_view(dumps_[row.dump_block]).substr(row.dump, row.dump_length);
  }
  fs::path dir_of(const Row& row) {
    folders_.relative(row.folder, relative_);
    return kivery_ / platform::path_from_utf8(relative_);
  }

 private:
  void look_at(std::uint32_t i, ListMode mode, const std::optional<std::vector<std::string>>& here,
               const StateFilter& state_filter) {
    const std::string_view id = id_of(i, lossy_id_);
    // The folder's two files, from one writing of its path.
    folders_.relative(i, info_file_, INFO_FILE);
    const std::size_t folder_part = info_file_.size() - INFO_FILE.size();
    ready_file_.resize(folder_part + READY_FILE.size());
    std::memcpy(ready_file_.data(), info_file_.data(), folder_part);
    std::memcpy(ready_file_.data() + folder_part, READY_FILE.data(), READY_FILE.size());
    const bool text_read = !folder_.read_record_file_into(info_file_, text_);
    if (text_read)
      record_ = InfoJson::facts(text_);
    else
      record_.reset();
    const bool record = record_.has_value();
    // A record whose state the listing leaves out: no row, no count, no
    // clean-up.
    if (record && !state_filter(record_->state)) return;
    const auto recorded_pids = [&]() -> std::optional<RecordedPids> {
      if (record) return RecordedPids{record_->pid, record_->parent_pid};
      if (text_read) return recorded_pids_in(text_);
      // An info.json that is there but cannot be read records no pid.
      if (folder_.exists(info_file_)) return RecordedPids{};
      return std::nullopt;
    };
    const auto ready_holder = [&] { return folder_.lock_holder(ready_file_); };
    const PerchClass perch_class = classify(folder_.exists(ready_file_), id, recorded_pids, ready_holder, wrappers_);
    switch (perch_class) {
      case PerchClass::Online:
        ++online_count_;
        if (shows_online(mode) && passes_here(kivery_, id, here)) add_row(online_, i, perch_class, record, text_read);
        break;
      case PerchClass::Stale: {
        std::error_code ec;
        fs::remove(kivery_ / platform::path_from_utf8(ready_file_), ec);
        if (shows_offline(mode) && passes_here(kivery_, id, here)) add_row(offline_, i, perch_class, record, text_read);
        break;
      }
      case PerchClass::Offline:
        if (!record) {
          if (is_orphan(i, id)) ++orphan_count_;
        } else if (shows_offline(mode) && passes_here(kivery_, id, here)) {
          add_row(offline_, i, perch_class, record, text_read);
        }
        break;
    }
  }

  // The row of the folder just looked at. Its dump is its info.json
  // trimmed, when that is UTF-8; the record's state shows only beside a
  // dump (the record of the dump as printed). A text that reads as a
  // record is UTF-8 (json reads no other), and holds more than white space.
  void add_row(std::vector<Row>& rows, std::uint32_t i, PerchClass perch_class, bool record, bool text_read) {
    Row row{.folder = i, .perch_class = perch_class};
    std::string_view dump;
    if (text_read && (record || is_valid_utf8(text_))) dump = trim(text_);
    if (record && !dump.empty()) row.state = record_->state;
    if (keep_dumps_ && !dump.empty()) {
      // In blocks that are never moved: a text that grows by doubling would
      // hold its old room and its new one at once.
      constexpr std::size_t BLOCK = std::size_t{1} << 16;
      if (dumps_.empty() || dumps_.back().size() + dump.size() > dumps_.back().capacity()) {
        dumps_.emplace_back();
        dumps_.back().reserve(std::max(BLOCK, dump.size()));
      }
      row.dump_block = static_cast<std::uint32_t>(dumps_.size() - 1);
      row.dump = static_cast<std::uint32_t>(dumps_.back().size());
      row.dump_length = static_cast<std::uint32_t>(dump.size());
      dumps_.back().append(dump);
    }
    rows.push_back(row);
  }

  // A folder without a record that no live wrapper vouches for, changed at
  // least the grace ago (one changed since may be a perch still being set
  // up).
  bool is_orphan(std::uint32_t i, std::string_view id) {
    std::string_view key = id;
    if (id.ends_with(PSYCHE_SUFFIX))
      key = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
    else if (auto parent = parent_id_of(i))
      key = *parent;
    if (wrappers_.alive(key)) return false;
    folders_.relative(i, relative_);
    return unchanged_for(kivery_ / platform::path_from_utf8(relative_), list_orphan_grace_secs());
  }

  const fs::path& kivery_;
  const platform::OpenFolder& folder_;
  PerchFolders folders_;
  bool keep_dumps_;
  const WrapperSelves wrappers_ = WrapperSelves::look();
  std::vector<Row> online_, offline_;
  std::size_t online_count_ = 0, orphan_count_ = 0;
  std::vector<std::string> dumps_;
  // Room reused from one folder to the next.
  std::string info_file_, ready_file_, relative_, text_, lossy_id_;
  std::optional<PerchFacts> record_;
};

// The rows of a walk in the order `list` prints them: each top-level row
// (the online ones, then the offline ones), followed by the nested rows
// whose parent it is, then the nested rows whose parent has no row. As
// group_by_parent arranges the online rows followed by the offline ones,
// without the rows being made.
template <class Emit>
void in_print_order(const Walk& walk, Emit emit) {
  const PerchFolders& folders = walk.folders();
  std::vector<const Walk::Row*> tops, nested;
  for (const auto* rows : {&walk.online(), &walk.offline()})
    for (const Walk::Row& row : *rows) (folders.nested(row.folder) ? nested : tops).push_back(&row);
  // A nested row belongs to the last top-level row whose id is the name of
  // the folder it is in. Folder names are unique, so that is the row of
  // that very folder, unless a top-level name that is not UTF-8 reads as
  // the same id.
  constexpr std::uint32_t NONE = ~std::uint32_t{0};
  std::vector<std::uint32_t> top_of_folder(folders.size(), NONE);
  std::optional<std::map<std::string, std::uint32_t, std::less<>>> by_id;
  for (std::uint32_t t = 0; t < tops.size(); ++t) {
    top_of_folder[tops[t]->folder] = t;
    if (!folders.utf8(tops[t]->folder)) by_id.emplace();
  }
  if (by_id) {
    std::string room;
    for (std::uint32_t t = 0; t < tops.size(); ++t) (*by_id)[std::string(walk.id_of(tops[t]->folder, room))] = t;
  }
  const auto group_of = [&](const Walk::Row& row) -> std::uint32_t {
    const auto parent = walk.parent_id_of(row.folder);
    if (!parent) return NONE;
    if (!by_id) return top_of_folder[folders.parent(row.folder)];
    const auto at = by_id->find(*parent);
    return at == by_id->end() ? NONE : at->second;
  };
  // The children of each top-level row, in the order of `nested`.
  std::vector<std::uint32_t> first(tops.size() + 1, 0), children(nested.size());
  std::vector<const Walk::Row*> orphans;
  for (const Walk::Row* row : nested)
    if (const std::uint32_t g = group_of(*row); g != NONE) ++first[g + 1];
  for (std::size_t t = 0; t < tops.size(); ++t) first[t + 1] += first[t];
  std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
  for (std::uint32_t n = 0; n < nested.size(); ++n) {
    const std::uint32_t g = group_of(*nested[n]);
    if (g == NONE)
      orphans.push_back(nested[n]);
    else
      children[filled[g]++] = n;
  }
  for (std::size_t t = 0; t < tops.size(); ++t) {
    emit(*tops[t], RowPlace::Group);
    for (std::uint32_t c = first[t]; c < first[t + 1]; ++c) emit(*nested[children[c]], RowPlace::Child);
  }
  for (const Walk::Row* row : orphans) emit(*row, RowPlace::Orphan);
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
  const auto& name = at->native();
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return {};
  return platform::utf8_of(*at);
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
  PerchListing listing;
  // A kivery folder that cannot be read holds no perch.
  const auto kivery_folder = platform::OpenFolder::open(*kivery_path);
  if (!kivery_folder) return listing;
  Walk walk(*kivery_path, *kivery_folder, /*keep_dumps=*/true);
  walk.run(mode, here, state_filter);
  listing.online_count = walk.online_count();
  listing.orphan_count = walk.orphan_count();
  const auto make_rows = [&](const std::vector<Walk::Row>& rows, std::vector<ListedPerch>& out) {
    std::string room;
    for (const Walk::Row& row : rows) {
      std::optional<std::string> parent_id;
      if (auto parent = walk.parent_id_of(row.folder)) parent_id.emplace(*parent);
      out.push_back(ListedPerch{.id = std::string(walk.id_of(row.folder, room)),
                                .info_dump = std::string(walk.dump_of(row)),
                                .state = row.state,
                                .suffix = std::string(row.perch_class == PerchClass::Stale ? STALE_SUFFIX : ""),
                                .dir = walk.dir_of(row),
                                .nested = walk.folders().nested(row.folder),
                                .parent_id = std::move(parent_id),
                                .online = row.perch_class == PerchClass::Online});
    }
  };
  make_rows(walk.online(), listing.online);
  make_rows(walk.offline(), listing.offline);
  if (pending == PendingCounts::Counted) {
    SpoolReader spools;
    count_pending(spools, listing.online);
    count_pending(spools, listing.offline);
  }
  return listing;
}

Result<ListingCounts, Stop> stream(ListMode mode, const std::optional<std::vector<std::string>>& here,
                                   const StateFilter& state_filter, PendingCounts pending, const RowSink& sink) {
  auto kivery_path = kivery_dir();
  if (!kivery_path) return Err{kivery_path.error()};
  ListingCounts counts;
  const auto kivery_folder = platform::OpenFolder::open(*kivery_path);
  if (!kivery_folder) return counts;
  Walk walk(*kivery_path, *kivery_folder, /*keep_dumps=*/pending == PendingCounts::Counted);
  walk.run(mode, here, state_filter);
  counts.online_count = walk.online_count();
  counts.orphan_count = walk.orphan_count();
  std::optional<SpoolReader> spools;
  if (pending == PendingCounts::Counted) spools.emplace();
  std::string id_room, error;
  in_print_order(walk, [&](const Walk::Row& row, RowPlace place) {
    StreamedRow out{.id = walk.id_of(row.folder, id_room),
                    .state = row.state,
                    .suffix = row.perch_class == PerchClass::Stale ? STALE_SUFFIX : std::string_view(),
                    .online = row.perch_class == PerchClass::Online,
                    .place = place,
                    .parent_id = walk.parent_id_of(row.folder)};
    if (spools) {
      out.info_dump = walk.dump_of(row);
      auto count = pending_at(*spools, walk.dir_of(row));
      if (count) {
        out.pending = *count;
      } else {
        out.pending.reset();
        error = std::move(count.error());
        out.pending_error = error;
      }
    }
    sink(out);
  });
  return counts;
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
