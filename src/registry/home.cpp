#include "registry/home.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>

#include "base/json.hpp"
#include "platform/console.hpp"
#include "platform/spawn.hpp"
#include "base/text.hpp"
#include "registry/records.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

// A variable is usable when set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(std::string_view name) {
  auto v = platform::get_env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Creates the folder with its parents when nothing exists at the path;
// stops the program with `message` when that fails.
fs::path ensure_folder(fs::path path, std::string_view message) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  fs::create_directories(path, ec);
  // Another process may have created it in between: that is no failure.
  if (ec && !fs::is_directory(path)) die(fmt::format("{}: {}", message, ec.message()));
  return path;
}

// As usable_env, and the value is an absolute path. The Linux fallbacks
// (XDG_DATA_HOME, HOME) are only taken when absolute: a relative value would
// resolve against each working folder and scatter the registry across them.
std::optional<std::string> usable_absolute_env(std::string_view name) {
  auto v = usable_env(name);
  if (!v || !fs::path(*v).is_absolute()) return std::nullopt;
  return v;
}

std::string env_missing() { return "environment variable not found"; }

bool remove_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

// The unique temporary name of one atomic write of `target`.
fs::path temporary_name_for(const fs::path& target) {
  static std::atomic<std::uint64_t> sequence{0};
  static const std::uint64_t salt = std::random_device{}();
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "epoch";
  auto n = sequence.fetch_add(1);
  return target.parent_path() /
         fmt::format("{}.{}-{}-{:x}.tmp", name, platform::current_pid(), n, salt & 0xffffff);
}

}  // namespace

// ---- Home folder and tree -------------------------------------------------

fs::path platform_default_qor_home() {
  if (auto v = usable_env("LOCALAPPDATA")) return fs::path(*v) / "qor";
  // An empty profile variable would give a relative home folder that
  // scatters the registry across working folders.
  if (auto v = usable_env("USERPROFILE")) return fs::path(*v) / "AppData" / "Local" / "qor";
  if (auto v = usable_absolute_env("XDG_DATA_HOME")) return fs::path(*v) / "qor";
  if (auto v = usable_absolute_env("HOME")) return fs::path(*v) / ".local" / "share" / "qor";
  die("LOCALAPPDATA or USERPROFILE must be set on Windows: " + env_missing());
}

fs::path qor_home() {
  if (auto v = usable_env("QOR_HOME")) return ensure_folder(*v, "Failed to create QOR_HOME directory");
  return ensure_folder(platform_default_qor_home(), "Failed to create qor home directory");
}

fs::path kivery_dir() { return ensure_folder(qor_home() / "kivery", "Failed to create kivery directory"); }

fs::path psyche_dir() {
  return ensure_folder(qor_home() / "psyches" / "tracked", "Failed to create psyche directory");
}

fs::path status_dir() { return ensure_folder(qor_home() / "status", "Failed to create status directory"); }

fs::path bin_dir() { return ensure_folder(qor_home() / "bin", "Failed to create bin dir"); }

fs::path pulse_dir() { return ensure_folder(qor_home() / "pulses", "Failed to create pulse directory"); }

fs::path tracked_root() { return psyche_dir(); }
fs::path seed_path() { return tracked_root() / "seed"; }
fs::path agent_worktree_path(std::string_view agent_id) { return tracked_root() / "agents" / agent_id; }
fs::path project_worktree_path(std::string_view project_name) {
  return tracked_root() / "projects" / project_name;
}
fs::path tracked_agent_info_path(std::string_view agent_id) {
  return agent_worktree_path(agent_id) / "info.json";
}
fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch);
}
fs::path sync_settings_path() { return qor_home() / "settings.json"; }
fs::path last_seen_version_path() { return qor_home() / "last-seen-version.json"; }

std::string agent_branch(std::string_view agent_id) { return fmt::format("a-{}", agent_id); }
std::string project_branch(std::string_view project_name) { return fmt::format("p-{}", project_name); }

fs::path claude_projects_root() {
  if (auto v = usable_env("CLAUDE_CONFIG_DIR")) return fs::path(*v) / "projects";
  if (auto v = usable_env("USERPROFILE")) return fs::path(*v) / ".claude" / "projects";
  if (auto v = usable_absolute_env("HOME")) return fs::path(*v) / ".claude" / "projects";
  die("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: " + env_missing());
}

std::string encode_project_path(const fs::path& path) {
  const std::string text = lossy_utf8(path.string());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '-');
    // One hyphen per character, not per byte.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    i += len;
  }
  return out;
}

// ---- Perch folder files ---------------------------------------------------

fs::path perch_dir(std::string_view id) { return kivery_dir() / id; }
fs::path nested_perch_dir(std::string_view parent_id, std::string_view child_id) {
  return kivery_dir() / parent_id / "nested" / child_id;
}
fs::path info_file_at(const fs::path& perch_folder) { return perch_folder / "info.json"; }
fs::path ready_file_at(const fs::path& perch_folder) { return perch_folder / "ready"; }
fs::path inbox_dir_at(const fs::path& perch_folder) { return perch_folder / "inbox"; }
fs::path info_file(std::string_view id) { return info_file_at(perch_dir(id)); }
fs::path ready_file(std::string_view id) { return ready_file_at(perch_dir(id)); }
fs::path inbox_dir(std::string_view id) { return inbox_dir_at(perch_dir(id)); }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }

bool is_perch_online_at(const fs::path& perch_folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(ready_file_at(perch_folder), ec))) return false;
  auto text = platform::read_file(info_file_at(perch_folder));
  if (!text) return false;
  auto info = InfoJson::parse(*text);
  if (!info) return false;
  if (auto pid = info->pid.number()) return is_process_alive(*pid);
  return true;  // a text pid: the listener has stopped but the perch stays
}

bool is_perch_online(std::string_view id) { return is_perch_online_at(perch_dir(id)); }

bool is_wrapper_alive(std::string_view self_id) {
  auto text = platform::read_file(status_dir() / fmt::format(".psyche-wrapper-{}.pid", self_id));
  if (!text || !is_valid_utf8(*text)) return false;
  // Whoever wrote the pid may have padded it with any Unicode white space.
  std::string_view digits = trim_unicode(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return false;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > 4294967295u) return false;
  return is_process_alive(static_cast<std::uint32_t>(pid));
}

bool is_worker_perch(std::string_view id) {
  auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = id.substr(at + 2);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// The folder's own name and its parent's name, when both are UTF-8.
std::optional<std::pair<std::string, std::string>> names_of(const fs::path& folder) {
  fs::path p = folder;
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  std::string own = p.filename().string();
  std::string parent = p.parent_path().filename().string();
  if (!is_valid_utf8(own) || !is_valid_utf8(parent)) return std::nullopt;
  return std::make_pair(own, parent);
}

}  // namespace

bool is_psyche_perch_path(const fs::path& folder) {
  auto names = names_of(folder);
  return names && names->second == "nested" && names->first.size() >= 7 &&
         names->first.ends_with("-psyche");
}

bool is_worker_perch_path(const fs::path& folder) {
  auto names = names_of(folder);
  return names && names->second == "nested" && is_worker_perch(names->first);
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

void write_last_commune_epoch_now(std::string_view id) {
  write_last_commune_epoch(id, static_cast<std::int64_t>(now_epoch_secs()));
}

void reset_perch_markers(const fs::path& perch_folder, std::string_view /*id*/) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"})
    remove_quietly(perch_folder / marker);
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch_folder), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "msg") remove_quietly(it->path());
  }
}

// ---- Atomic writes and context files --------------------------------------

Result<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text) {
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = temporary_name_for(path);
    ec = platform::create_file_exclusive(tmp, text);
    if (ec == std::errc::file_exists) continue;  // a leftover of a crashed writer
    if (ec) return Err{ec};
    ec = platform::replace_file(tmp, path);
    if (ec) {
      remove_quietly(tmp);
      return Err{ec};
    }
    return {};
  }
  return Err{ec};
}

std::string to_forward_slash(std::string_view path) {
  std::string out = lossy_utf8(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.starts_with("//?/")) out.erase(0, 4);
  return out;
}


namespace {

// Length of closed front matter ("---\n" ... "\n---\n", at most ten inner
// lines), or absent.
std::optional<size_t> front_matter_length(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  auto close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  // Inner text runs from 4 to the "\n" that opens the closing fence.
  std::string_view inner = close >= 4 ? text.substr(4, close - 4) : std::string_view{};
  size_t lines = 1;
  for (char c : inner) lines += c == '\n';
  if (lines > 10) return std::nullopt;
  return close + 5;
}

}  // namespace

Result<std::string, std::error_code> read_context_body_stripped(const fs::path& path) {
  auto read = platform::read_file(path);
  if (!read) return Err{read.error()};
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return Err{std::make_error_code(std::errc::illegal_byte_sequence)};
  if (auto fm = front_matter_length(text)) {
    std::string_view body = std::string_view(text).substr(*fm);
    if (!body.starts_with(PRECEDENCE_MARKER_PREFIX)) return text;
    auto nl = body.find('\n');
    if (nl == std::string_view::npos) return text.substr(0, *fm);
    return text.substr(0, *fm) + std::string(body.substr(nl + 1));
  }
  if (!text.starts_with(PRECEDENCE_MARKER_PREFIX)) return text;
  auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

std::int64_t read_route_guard_window_secs() {
  auto text = platform::read_file(fs::path(".planning") / "config.json");
  if (!text) return ROUTE_GUARD_WINDOW_SECS;
  auto value = json::parse(*text);
  if (!value) return ROUTE_GUARD_WINDOW_SECS;
  const json::Json* member = json::find(*value, "route_guard_window_secs");
  if (member == nullptr) return ROUTE_GUARD_WINDOW_SECS;
  return json::as_i64(*member).value_or(ROUTE_GUARD_WINDOW_SECS);
}

std::uint64_t now_epoch_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string fallback_session_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) die("System clock before UNIX epoch");
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", nanos, platform::current_pid());
}

}  // namespace kiv
