#include "registry/home.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace kiv {
namespace {

// A variable is usable when set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(std::string_view name) {
  auto v = platform::get_env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// As usable_env, and the value is an absolute path. The Linux fallbacks
// (XDG_DATA_HOME, HOME) are only taken when absolute: a relative value would
// resolve against each working folder and scatter the registry across them.
std::optional<std::string> usable_absolute_env(std::string_view name) {
  auto v = usable_env(name);
  if (!v || !platform::path_from_utf8(*v).is_absolute()) return std::nullopt;
  return v;
}

Stop env_missing(std::string_view what) {
  return Stop{fmt::format("{}: environment variable not found", what)};
}

// Creates the folder with its parents when nothing exists at the path.
PathResult ensure_folder(fs::path path, std::string_view message) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  fs::create_directories(path, ec);
  // Another process may have created it in between: that is no failure.
  std::error_code type_ec;
  if (ec && !fs::is_directory(path, type_ec)) return Err{Stop{fmt::format("{}: {}", message, ec.message())}};
  return path;
}

PathResult home_folder(const fs::path& below, std::string_view message) {
  auto folder = joined(qor_home(), below);
  if (!folder) return folder;
  return ensure_folder(std::move(*folder), message);
}

}  // namespace

PathResult platform_default_qor_home() {
  if (auto v = usable_env("LOCALAPPDATA")) return platform::path_from_utf8(*v) / "qor";
  // An empty profile variable would give a relative home folder that
  // scatters the registry across working folders.
  if (auto v = usable_env("USERPROFILE")) return platform::path_from_utf8(*v) / "AppData" / "Local" / "qor";
  if (auto v = usable_absolute_env("XDG_DATA_HOME")) return platform::path_from_utf8(*v) / "qor";
  if (auto v = usable_absolute_env("HOME")) return platform::path_from_utf8(*v) / ".local" / "share" / "qor";
  return Err{env_missing("LOCALAPPDATA or USERPROFILE must be set on Windows")};
}

PathResult qor_home() {
  if (auto v = usable_env("QOR_HOME"))
    return ensure_folder(platform::path_from_utf8(*v), "Failed to create QOR_HOME directory");
  auto fallback = platform_default_qor_home();
  if (!fallback) return fallback;
  return ensure_folder(std::move(*fallback), "Failed to create qor home directory");
}

void narrow_home_permissions() {
  if (auto home = qor_home()) platform::narrow_permissions(*home);
}

PathResult kivery_dir() { return home_folder("kivery", "Failed to create kivery directory"); }

PathResult psyche_dir() { return home_folder(fs::path("psyches") / "tracked", "Failed to create psyche directory"); }

PathResult status_dir() { return home_folder("status", "Failed to create status directory"); }
PathResult bin_dir() { return home_folder("bin", "Failed to create bin dir"); }
PathResult pulse_dir() { return home_folder("pulses", "Failed to create pulse directory"); }
PathResult logs_dir() { return home_folder("logs_latest", "Failed to create logs directory"); }

PathResult tracked_root() { return psyche_dir(); }

PathResult seed_path() { return joined(tracked_root(), "seed"); }

PathResult agent_worktree_path(const IdName& agent_id) {
  return joined(tracked_root(), fs::path("agents") / agent_id.str());
}

PathResult project_worktree_path(std::string_view project_name) {
  return joined(tracked_root(), fs::path("projects") / platform::path_from_utf8(project_name));
}

PathResult tracked_agent_info_path(const IdName& agent_id) {
  return joined(agent_worktree_path(agent_id), "info.json");
}

PathResult echo_input_path(std::int64_t epoch) {
  return joined(psyche_dir(), fmt::format("echo-input-{}.jsonl", epoch));
}

PathResult sync_settings_path() { return joined(qor_home(), "settings.json"); }
PathResult last_seen_version_path() { return joined(qor_home(), "last-seen-version.json"); }

std::string agent_branch(const IdName& agent_id) { return fmt::format("a-{}", agent_id); }
std::string project_branch(std::string_view project_name) { return fmt::format("p-{}", project_name); }

PathResult claude_projects_root() {
  if (auto v = usable_env("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*v) / "projects";
  if (auto v = usable_env("USERPROFILE")) return platform::path_from_utf8(*v) / ".claude" / "projects";
  if (auto v = usable_absolute_env("HOME")) return platform::path_from_utf8(*v) / ".claude" / "projects";
  return Err{env_missing("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset")};
}

std::string encode_project_path(const fs::path& path) {
  const std::string text = lossy_utf8(platform::utf8_of(path));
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

}  // namespace kiv
