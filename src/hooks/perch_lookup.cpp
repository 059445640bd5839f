#include "hooks/perch_lookup.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "hooks/session_cache.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"

namespace kiv {

int end_hook_on_stop(const Stop& stop) {
  const std::string line = stop.message + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 0;
}

Result<HookPerches, Stop> HookPerches::open() {
  if (auto kivery = kivery_dir(); !kivery) return Err{kivery.error()};
  return HookPerches{};
}

const std::vector<PerchEntry>& HookPerches::all() {
  if (!all_) {
    // The kivery folder was had in open(); one that has gone since lists empty.
    auto entries = enumerate_perches();
    all_ = entries ? std::move(*entries) : std::vector<PerchEntry>{};
  }
  return *all_;
}

const std::vector<SelfPerch>& HookPerches::selves() {
  if (!selves_) {
    selves_.emplace();
    for (const PerchEntry& entry : all()) {
      // The id goes into paths, arguments and lines of output.
      if (!validate_perch_id(entry.info.kiv_id) || !is_self_perch(entry.path, entry.info)) continue;
      selves_->push_back(SelfPerch{entry.info.kiv_id, entry.path, entry.info});
    }
  }
  return *selves_;
}

std::optional<std::uint32_t> HookPerches::parent_pid() {
  if (!parent_pid_) parent_pid_ = get_parent_pid();
  return *parent_pid_;
}

std::optional<std::string> HookPerches::find_by_parent_pid() {
  const auto& list = selves();  // built first, whatever the walk gives
  auto parent = parent_pid();
  if (!parent) return std::nullopt;
  for (const SelfPerch& perch : list)
    if (perch.record.parent_pid == parent) return perch.id;
  return std::nullopt;
}

std::optional<std::string> HookPerches::find_by_session(std::string_view session_id) {
  return lookup(session_id, true);
}

std::optional<std::string> HookPerches::find_for_session(std::string_view session_id) {
  return lookup(session_id, false);
}

std::optional<std::string> HookPerches::lookup(std::string_view session_id, bool patch) {
  if (validate_session_id(session_id)) {
    if (auto cached = cached_perch_for_session(session_id); cached && *cached) return **cached;
  }
  for (const SelfPerch& perch : selves()) {
    if (session_id.empty() || perch.record.session_id != session_id) continue;
    (void)remember_session(session_id, perch.id);
    return perch.id;
  }
  auto id = find_by_parent_pid();
  if (!id || !patch || !validate_session_id(session_id)) return id;
  for (SelfPerch& perch : *selves_) {
    if (perch.id != *id) continue;
    if (patch_session_id_at(perch.folder, session_id)) {
      perch.record.session_id = std::string(session_id);
      (void)remember_session(session_id, perch.id);
    }
    break;
  }
  return id;
}

bool patch_session_id_at(const std::filesystem::path& perch_folder, std::string_view session_id) {
  const auto path = info_file_at(perch_folder);
  auto text = platform::read_record_file(path);
  if (!text || !InfoJson::parse(*text)) return false;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return false;
  if (const std::string* old = json::as_string((*value)["session_id"]); old && *old == session_id) return true;
  (*value)["session_id"] = std::string(session_id);
  return atomic_write_string(path, json::dump_compact(*value)).ok();
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!validate_session_id(session_id)) return;
  auto folder = perch_path::resolve_checked(perch_id, ParentHint::Infer);
  if (!folder) return;
  if (patch_session_id_at(*folder, session_id)) (void)remember_session(session_id, perch_id);
}

}  // namespace kiv
