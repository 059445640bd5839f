/*
 * Runs the doctor's checks of the home folder, the exported variables and the perch folders under
 * kivery, each giving one row or a row per finding. The folder checks walk the perches with
 * each_perch_folder or PerchWalk and judge each one from its marker files: ready, the info file
 * and the recorded pids, plus the wrapper of the Self that owns it. A perch is left alone when
 * either recorded pid runs or its owner's wrapper runs. With fix, a folder goes through
 * remove_perch_folder so that spools which must be kept are quarantined first, while nested
 * orphans are only reset and never removed.
 */
#include "doctor/perch_checks.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "doctor/quarantine.hpp"
#include "doctor/registry_checks.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "transport/list_filter.hpp"

namespace kiv::doctor {
namespace fs = std::filesystem;
namespace {

// Label that kiv_status shows for each folder a fix cleans or soft-cleans.
constexpr std::string_view CLEANED_LABEL = "✖";

// A folder name as text, characters that are not UTF-8 replaced.
std::string name_of(const fs::path& folder) { return lossy_utf8(platform::utf8_of(folder.filename())); }

// True when the folder hosts at least one child under its nested folder; such a flat folder is
// never removed as an orphan or as a duplicate.
bool has_child_folders(const fs::path& flat) { return !child_folders(flat / "nested").empty(); }

// The Self whose Dazeza wrapper vouches for a candidate.
std::string owner_self_id(const std::string& id, const fs::path& folder) {
  // A psyche id "x-psyche" is vouched for by the Self "x": the suffix is cut off.
  constexpr std::string_view PSYCHE = "-psyche";
  if (id.ends_with(PSYCHE)) return id.substr(0, id.size() - PSYCHE.size());
  // A nested perch lies at <self>/nested/<id>, so its Self is the folder name two levels up; a
  // name that is not valid UTF-8 falls back to the perch's own id.
  if (list_filter::is_nested_perch(folder)) {
    const std::string self = platform::utf8_of(folder.parent_path().parent_path().filename());
    return is_valid_utf8(self) ? self : id;
  }
  return id;
}

// The owner's wrapper runs. An owner whose name is no perch id names no pid
// file.
bool wrapper_protected(const std::string& id, const fs::path& folder) {
  // A candidate name that validate_perch_id rejects yields false without any pid file being looked
  // up.
  auto owner = validate_perch_id(owner_self_id(id, folder));
  return owner && is_wrapper_alive(*owner);
}

// Either recorded pid running is enough; a pid that was not recorded counts as dead.
bool perch_alive(const fs::path& folder) {
  const RecordedPids pids = read_recorded_pids(folder);
  return (pids.pid && is_process_alive(*pids.pid)) || (pids.parent_pid && is_process_alive(*pids.parent_pid));
}

DiagResult warn(std::string name, std::string detail) { return {std::move(name), std::move(detail), DiagStatus::Warn}; }
std::string perch_row(std::string_view id) { return fmt::format("perch:{}", id); }

// A top-level orphan folder removed, its messages kept.
DiagResult clean_top_level(const std::string& id, const fs::path& folder) {
  // On failure the folder stays and the row keeps the orphan wording plus the failure note; on
  // success the row names any quarantine folders that took spools.
  const FolderRemoval removal = remove_perch_folder(folder);
  if (!removal.removed) return warn(perch_row(id), "orphan top-level dir" + failed_note("clean-up", removal.error));
  kiv_status(CLEANED_LABEL, fmt::format("CLEANED:{} (orphan top-level — dir removed)", id));
  return warn(perch_row(id), "cleaned (top-level orphan removed)" + quarantine_note(removal.quarantined));
}

DiagResult clean_nested(const std::string& id, const fs::path& folder) {
  // The folder itself stays: only its markers are reset, so its info and spool files remain where
  // they are.
  if (auto reset = reset_perch_markers(folder, id); !reset)
    return warn(perch_row(id), "orphan nested perch" + failed_note("clean-up", reset.error()));
  kiv_status(CLEANED_LABEL, fmt::format("SOFT-CLEANED:{} (nested orphan — data preserved)", id));
  return warn(perch_row(id), "soft-cleaned (nested — preserved info.json/spool.db)");
}

}  // namespace

// Without a home the row fails at once; otherwise every missing subfolder is gathered into one
// failing row, e.g. "missing: pulses, logs_latest".
DiagResult check_layout() {
  auto home = qor_home();
  if (!home) return {"qor layout", "missing: " + home.error().message, DiagStatus::Fail};
  std::string missing;
  for (const char* sub : {"kivery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    if (platform::entry_exists(*home / sub)) continue;
    if (!missing.empty()) missing += ", ";
    missing += sub;
  }
  if (missing.empty()) return {"qor layout", fmt::format("all subdirectories present at {}", platform::utf8_of(*home))};
  return {"qor layout", "missing: " + missing, DiagStatus::Fail};
}

DiagResult check_env_vars() {
  std::string missing;
  // A variable holding text that is not valid UTF-8 counts as missing, just like an unset one, and
  // either case only warns.
  for (const char* name : {"KIV", "LIVE"}) {
    auto value = platform::get_env(name);
    if (value && is_valid_utf8(*value)) continue;
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("${}", name);
  }
  if (missing.empty()) return {"env vars", "$KIV and $LIVE both set"};
  return warn("env vars", fmt::format("missing: {} (restart Claude Code to re-run the SessionStart hook)", missing));
}

DiagRows check_stale_perches(bool fix) {
  auto kivery = kivery_dir();
  std::error_code ec;
  // An unreadable kivery gives one warning row instead of ending the run.
  if (!kivery || !fs::is_directory(*kivery, ec)) return {warn("stale perches", "could not read kivery directory")};
  DiagRows stale;
  std::size_t active = 0;
  each_perch_folder(*kivery, [&](const fs::path& folder) {
    // Only folders with a ready file are considered, so a stale perch is one that still claims
    // readiness while its pids and owner wrapper are all dead.
    if (!platform::entry_exists(ready_file_at(folder))) return;
    const std::string id = name_of(folder);
    if (perch_alive(folder) || wrapper_protected(id, folder)) {
      ++active;
      return;
    }
    if (!fix) {
      stale.push_back(warn(perch_row(id), "stale (pid + parent_pid dead)"));
      return;
    }
    std::error_code removed;
    // With fix only the ready file is removed; the rest of the folder is left as it is.
    fs::remove(ready_file_at(folder), removed);
    stale.push_back(warn(perch_row(id), removed ? "stale" + failed_note("removal", removed.message())
                                                : "stale -- removed ready file"));
  });
  // The summary row when nothing is stale, e.g. "3 active, 0 stale".
  if (stale.empty()) return {{"stale perches", fmt::format("{} active, 0 stale", active)}};
  return stale;
}

DiagRows check_orphan_dirs(bool fix) {
  auto kivery = kivery_dir();
  std::error_code ec;
  // No row here: run_doctor has already called check_stale_perches, which reports an unreadable
  // kivery.
  if (!kivery || !fs::is_directory(*kivery, ec)) return {};
  DiagRows orphans;
  std::size_t protected_count = 0;
  each_perch_folder(*kivery, [&](const fs::path& folder) {
    const std::string id = name_of(folder);
    // A folder with an info file is no orphan, and "nested" and empty names are container or
    // unnamed entries rather than perch ids.
    if (platform::entry_exists(info_file_at(folder)) || id == "nested" || id.empty()) return;
    const bool nested = list_filter::is_nested_perch(folder);
    if (!nested && has_child_folders(folder)) return;
    // A candidate must have stayed unchanged for the grace period and have no running owner
    // wrapper before it is reported; otherwise it only adds to the count in the summary row.
    if (wrapper_protected(id, folder) || !unchanged_for(folder, list_orphan_grace_secs())) {
      ++protected_count;
      return;
    }
    // Messages sent to an id that has not listened yet wait here: a folder
    // whose spool holds them is no orphan.
    // A damaged spool is named all the same; one whose rows still read is
    // kept for them.
    const SpoolLook spool = look_at_spool(folder, fix);
    if (spool.present && spool.check && spool.check->pending > 0) {
      ++protected_count;
      if (auto row = unsound_spool_row(id, folder, spool, fix)) orphans.push_back(std::move(*row));
      return;
    }
    // A spool that does not read, or a damaged one, is named beside its
    // folder; with `fix` set, a top-level one is set aside before its folder
    // goes, while a nested orphan keeps all it holds.
    std::optional<DiagResult> spool_row = unsound_spool_row(id, folder, spool, fix && !nested);
    if (!fix)
      orphans.push_back(warn(perch_row(id), fmt::format("orphan {} (pass --fix to GC)", nested ? "nested perch" : "top-level dir")));
    else
      orphans.push_back(nested ? clean_nested(id, folder) : clean_top_level(id, folder));
    if (spool_row) orphans.push_back(std::move(*spool_row));
  });
  // The protected count only shows when no orphan was reported, e.g. "(2 candidate(s) within grace
  // or wrapper-protected)".
  if (!orphans.empty()) return orphans;
  if (protected_count == 0) return {{"orphan dirs", "no orphan perch directories detected"}};
  return {{"orphan dirs", fmt::format("no orphan perch directories detected ({} candidate(s) within grace or "
                                      "wrapper-protected)",
                                      protected_count)}};
}

// Gives no summary row: when every self and psyche perch is online the result is empty. States
// other than Listener, Live and Dazeza are not checked at all.
DiagRows check_offline_perches() {
  auto walk = PerchWalk::open();
  if (!walk) return {};
  DiagRows rows;
  while (const PerchVisit* e = walk->next()) {
    // A worker by its place or its name: both are its name here.
    if (is_worker_perch(e->id)) continue;
    std::string_view kind;
    if (e->info->state == PerchState::Listener || e->info->state == PerchState::Live)
      kind = "self";
    else if (e->info->state == PerchState::Dazeza)
      kind = "psyche";
    else
      continue;
    if (is_perch_online_at(walk->path_of(*e))) continue;
    rows.push_back(warn(perch_row(e->id), fmt::format("OFFLINE {} perch (persists per D-05)", kind)));
  }
  return rows;
}

// Only names carried by some nested folder are gathered; each such name's folders that have an
// info file form one group, kept in first-seen order.
DiagRows check_duplicate_perches(bool fix) {
  auto kivery = kivery_dir();
  std::vector<std::pair<std::string, std::vector<fs::path>>> by_id;  // in first-seen order
  std::map<std::string, std::size_t, std::less<>> index;
  // Only a name that some nested folder has can be a duplicate: the
  // folders of other names are passed over.
  const auto kivery_folder = kivery ? platform::OpenFolder::open(*kivery) : std::nullopt;
  if (kivery_folder) {
    const PerchFolders folders = PerchFolders::list(*kivery_folder);
    std::vector<std::string_view> nested_names;
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (folders.nested(i) && folders.utf8(i)) nested_names.push_back(folders.name(i));
    // Sorted so that binary_search can test each name; names that are not valid UTF-8 are left out
    // on both sides.
    std::sort(nested_names.begin(), nested_names.end());
    std::string relative;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string_view name = folders.name(i);
      if (!folders.utf8(i) || !std::binary_search(nested_names.begin(), nested_names.end(), name)) continue;
      folders.relative(i, relative);
      const fs::path folder = *kivery / platform::path_from_utf8(relative);
      if (!platform::entry_exists(info_file_at(folder))) continue;
      // try_emplace records a name's group index only on first sight, so a flat "a" followed by a
      // nested "a" gives one group, ("a", [flat, nested]).
      auto [at, fresh] = index.try_emplace(std::string(name), by_id.size());
      if (fresh) by_id.push_back({std::string(name), {}});
      by_id[at->second].second.push_back(folder);
    }
  }
  DiagRows rows;
  for (const auto& [id, folders] : by_id) {
    // Only the first flat folder of a group is considered, and a row needs both a nested and a
    // flat folder.
    const fs::path* flat = nullptr;
    bool has_nested = false;
    for (const fs::path& f : folders) {
      if (list_filter::is_nested_perch(f))
        has_nested = true;
      else if (flat == nullptr)
        flat = &f;
    }
    if (!has_nested || flat == nullptr) continue;
    std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    const bool online = is_perch_online_at(*flat);
    // Without fix the hint depends on whether the flat folder is online; with fix an online flat
    // folder is left alone with the base text, a dead one that hosts nested children is refused,
    // and any other dead one is removed.
    if (!fix) {
      detail += online ? " (pid alive — manual cleanup pending death)" : " (pid dead — pass --fix to auto-clean)";
    } else if (!online && has_child_folders(*flat)) {
      detail += " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve children)";
    } else if (!online) {
      const FolderRemoval removal = remove_perch_folder(*flat);
      detail += removal.removed ? " (auto-cleaned)" + quarantine_note(removal.quarantined)
                                : failed_note("clean-up", removal.error);
    }
    rows.push_back(warn(perch_row(id), std::move(detail)));
  }
  if (rows.empty()) return {{"duplicate perches", "no flat+nested duplicates detected"}};
  return rows;
}

DiagRows check_orphan_psyches() {
  DiagRows rows;
  if (auto walk = PerchWalk::open())
    while (const PerchVisit* e = walk->next()) {
      const fs::path path = walk->path_of(*e);
      if (!is_psyche_perch_path(path)) continue;
      // A psyche perch's Self lies two levels up; when that folder has no info file the psyche is
      // reported, with "?" for a Self name that is not valid UTF-8.
      const fs::path self = path.parent_path().parent_path();
      if (platform::entry_exists(info_file_at(self))) continue;
      const std::string self_name = platform::utf8_of(self.filename());
      rows.push_back(warn(perch_row(e->id), fmt::format("orphan psyche {} under missing parent {}", e->id,
                                                         is_valid_utf8(self_name) ? self_name : "?")));
    }
  if (rows.empty()) return {{"orphan psyches", "all psyche perches have a present parent Self"}};
  return rows;
}

DiagResult check_orphan_workers() {
  std::uint64_t count = 0;
  if (auto kivery = kivery_dir())
    each_perch_folder(*kivery, [&](const fs::path& folder) {
      // A nested worker by its place, a legacy flat one by its name alone.
      const std::string name = platform::utf8_of(folder.filename());
      // Flat workers are recognised only directly under kivery, and only by a name that is valid
      // UTF-8; nested ones are recognised by their path. Only the count is reported, in a single
      // row.
      const bool flat_worker = folder.parent_path() == *kivery && is_valid_utf8(name) && is_worker_perch(name);
      if ((flat_worker || is_worker_perch_path(folder)) && !is_perch_online_at(folder)) ++count;
    });
  if (count == 0) return {"orphan workers", "no orphan worker perches detected"};
  return warn("orphan workers",
              fmt::format("{} orphan worker perches detected (cleaned at next $LIVE start or signoff)", count));
}

}  // namespace kiv::doctor
