#include "registry/handoff_target.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/package_version.hpp"
#include "base/version.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// This program's plugin in Claude Code's installed-plugins list.
constexpr std::string_view PLUGIN_ID = "qor@lindmar";

// Claude Code's configuration folder: CLAUDE_CONFIG_DIR, else ~/.claude.
std::optional<fs::path> claude_config_dir() {
  if (auto dir = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*dir);
  if (auto home = platform::get_env_nonempty("HOME")) return platform::path_from_utf8(*home) / ".claude";
  return std::nullopt;
}

std::optional<std::string> installed_plugin_folder() {
  auto config = claude_config_dir();
  if (!config) return std::nullopt;
  auto text = platform::read_regular_file(*config / "plugins" / "installed_plugins.json",
                                          platform::RECORD_FILE_MAX_BYTES, platform::FinalLink::Follow);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return extract_install_path(*doc);
}

std::optional<fs::path> find_handoff_target() {
  auto folder_text = installed_plugin_folder();
  if (!folder_text) return std::nullopt;
  auto self = platform::current_executable();
  if (!self) return std::nullopt;
  return handoff_target_for(*self, platform::path_from_utf8(*folder_text));
}

}  // namespace

std::optional<std::string> extract_install_path(const json::Json& installed_plugins) {
  const json::Json* plugins = json::find(installed_plugins, "plugins");
  if (plugins == nullptr) return std::nullopt;
  const json::Json* records = json::find(*plugins, PLUGIN_ID);
  if (records == nullptr || !records->is_array() || records->empty()) return std::nullopt;
  const json::Json* install_path = json::find(records->front(), "installPath");
  if (install_path == nullptr) return std::nullopt;
  const std::string* text = json::as_string(*install_path);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<fs::path> handoff_target_for(const fs::path& self, const fs::path& install_folder) {
  // A relative install path would name a file wherever this process happens
  // to stand; only an absolute one names the plugin's folder.
  if (!install_folder.is_absolute() || !self.has_filename()) return std::nullopt;
  // Claude Code names an install folder by its version. Only a newer one is
  // handed over to: a plugin added from a marketplace folder runs in place,
  // while Claude Code's cache holds a copy of the same version (no newer
  // program: handing over would only restart the caller), and a session
  // started after a newer build was installed runs that build before Claude
  // Code's list names it (handing back would undo the upgrade).
  const fs::path version = install_folder.filename();
  const auto listed = parse_version(platform::utf8_of(version));
  const auto own = parse_version(package_version());
  if (listed && own && *listed <= *own) return std::nullopt;
  // The installed version's folder beside the running program's is the one
  // the session-start hook moves a session to: a plugin run in place has it
  // there, and every process of the upgrade then runs one program file.
  fs::path candidate = self.parent_path().parent_path() / version / self.filename();
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) candidate = install_folder / self.filename();
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  if (is_same_file(candidate, self)) return std::nullopt;
  return candidate;
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec_a, ec_b;
  fs::path canonical_a = fs::canonical(a, ec_a);
  fs::path canonical_b = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && canonical_a == canonical_b;
}

bool env_key_eq(std::string_view a, std::string_view b) { return platform::env_names_equal(a, b); }

std::optional<fs::path> handoff_available() {
  // Asked on every pass of a long-running loop: any failure means "no
  // handoff", never an end of the caller.
  try {
    return find_handoff_target();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kiv
