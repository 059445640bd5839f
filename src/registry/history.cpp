#include "registry/history.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "registry/perch_files.hpp"

namespace kiv {
namespace {

using json::Json;

// The name of an entry: the text itself, or a record's text `name`.
const std::string* entry_name(const Json& entry) {
  if (const std::string* s = json::as_string(entry)) return s;
  if (const Json* name = json::find(entry, "name")) return json::as_string(*name);
  return nullptr;
}

// The first record (an object with a text `name`) of that name.
Json* find_record(Json& history, std::string_view name) {
  for (Json& entry : history) {
    if (!entry.is_object()) continue;
    const Json* n = json::find(entry, "name");
    if (n != nullptr && n->is_string() && n->get_ref<const std::string&>() == name) return &entry;
  }
  return nullptr;
}

Json new_record(std::string_view name, const std::optional<std::string>& branch, std::string_view now) {
  Json r = Json::object();
  r["name"] = std::string(name);
  if (branch) r["branch"] = *branch;
  r["first_seen"] = std::string(now);
  r["last_seen"] = std::string(now);
  return r;
}

std::optional<Json> read_perch_file(const IdName& id) {
  auto folder = perch_dir(id);
  if (!folder) return std::nullopt;
  return read_perch_json_at(*folder, {.utf8 = true});
}

}  // namespace

bool append_history_entry(Json& history, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now) {
  if (Json* entry = find_record(history, name)) {
    (*entry)["last_seen"] = std::string(now);
    if (branch) (*entry)["branch"] = *branch;
    return true;
  }
  history.push_back(new_record(name, branch, now));
  return true;
}

void normalize_legacy_strings_to_objects(Json& history, std::string_view now) {
  std::set<std::string> named;
  for (const Json& entry : history)
    if (entry.is_object())
      if (const std::string* n = entry_name(entry)) named.insert(*n);
  Json out = Json::array();
  for (Json& entry : history) {
    const std::string* text = json::as_string(entry);
    if (text == nullptr) {
      out.push_back(std::move(entry));
      continue;
    }
    if (!named.insert(*text).second) continue;  // a record of that name exists
    out.push_back(new_record(*text, std::string(), now));
  }
  history = std::move(out);
}

bool append_project_history(const IdName& id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
  if (names.empty()) return false;
  auto root = read_perch_file(id);
  if (!root || !root->is_object()) return false;
  const std::string now = platform::now_iso_utc();
  Json history = Json::array();
  if (const Json* h = json::find(*root, "project_history"); h && h->is_array()) history = *h;
  const Json before = history;
  normalize_legacy_strings_to_objects(history, now);
  // A project record without a branch would make the whole perch record
  // unreadable, and the perch would vanish from every listing. A new record
  // takes the empty branch in its place among the members; a bump without
  // a branch keeps the one the record has.
  for (const auto& name : names) {
    if (!branch && find_record(history, name) == nullptr)
      history.push_back(new_record(name, std::string(), now));
    else
      append_history_entry(history, name, branch, now);
  }
  // Older records lacking a branch get one at their end. Objects without a
  // text name are no project records and stay as they are.
  for (Json& entry : history) {
    if (!entry.is_object() || json::find(entry, "branch") != nullptr) continue;
    const Json* n = json::find(entry, "name");
    if (n != nullptr && n->is_string()) entry["branch"] = "";
  }
  if (history == before) return false;
  (*root)["project_history"] = std::move(history);
  auto path = info_file(id);
  return path && atomic_write_string(*path, json::dump_compact(*root)).ok();
}

bool perch_has_repo_history_at(const fs::path& folder, std::string_view name) {
  auto root = read_perch_json_at(folder, {.utf8 = true});
  if (!root) return false;
  const Json* history = json::find(*root, "project_history");
  if (history == nullptr || !history->is_array()) return false;
  for (const Json& entry : *history)
    if (const std::string* n = entry_name(entry); n && *n == name) return true;
  return false;
}

bool perch_has_any_repo_history_at(const fs::path& folder, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (perch_has_repo_history_at(folder, name)) return true;
  return false;
}

bool perch_has_repo_history(const IdName& id, std::string_view name) {
  auto folder = perch_dir(id);
  return folder && perch_has_repo_history_at(*folder, name);
}

bool perch_has_any_repo_history(const IdName& id, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (perch_has_repo_history(id, name)) return true;
  return false;
}

}  // namespace kiv
