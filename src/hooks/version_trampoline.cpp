#include "hooks/version_trampoline.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "base/subject_text.hpp"
#include "hooks/env_file.hpp"
#include "hooks/current_version.hpp"
#include "platform/atomic_write.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A folder Claude Code is removing holds an entry of this name.
constexpr std::string_view ORPHANED_MARKER = ".orphaned_at";

// The newest version folder under `plugin` above `current` that holds a
// program file named `program_name` and is not being removed.
std::optional<std::string> newest_version_folder(const fs::path& plugin, Version current,
                                                 const fs::path& program_name) {
  std::optional<std::string> best_folder;
  Version best = current;
  std::error_code ec;
  fs::directory_iterator it(plugin, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::utf8_of(it->path().filename());
    auto version = parse_version(name);
    // Equal never wins: the first folder listed of a version stays the one.
    if (!version || *version <= best || platform::entry_exists(it->path() / ORPHANED_MARKER)) continue;
    if (!platform::entry_exists(it->path() / program_name)) continue;
    best = *version;
    best_folder = name;
  }
  return best_folder;
}

void point_env_file_at(const std::string& program) {
  auto env_file = platform::get_env_nonempty("CLAUDE_ENV_FILE");
  if (!env_file || !is_safe_env_value(program)) return;
  std::error_code ec;
  const fs::path file = fs::canonical(platform::path_from_utf8(*env_file), ec);
  if (ec) return;
  auto text = platform::read_regular_file(file, platform::TEXT_FILE_MAX_BYTES, platform::FinalLink::Follow);
  if (!text) return;
  (void)replace_foreign_file(file, rewrite_program_lines(*text, program));
}

bool same_size_and_time(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2, ec3, ec4;
  const bool sizes = fs::file_size(a, ec1) == fs::file_size(b, ec2);
  const bool times = fs::last_write_time(a, ec3) == fs::last_write_time(b, ec4);
  return !ec1 && !ec2 && !ec3 && !ec4 && sizes && times;
}

// Copies `from` over `to` through a rename (a running program file cannot be
// written in place), unless `to` already has its size and time.
void backfill(const fs::path& from, const fs::path& to, std::string_view what) {
  if (same_size_and_time(from, to)) return;
  auto copied = atomic_copy_file(from, to, CopyTime::Keep);
  if (!copied)
    std::fputs(fmt::format("[kiv] version trampoline: backfill {} failed: {}\n", what, copied.error().message()).c_str(),
               stderr);
}

}  // namespace

std::string rewrite_program_lines(std::string_view env_text, std::string_view program) {
  std::string out;
  out.reserve(env_text.size() + program.size() * 2);
  for (std::string_view line : split_lines(env_text)) {
    if (line.starts_with("export KIV="))
      out.append("export KIV=\"").append(program).append("\"");
    else if (line.starts_with("export LIVE="))
      out.append("export LIVE=\"").append(program).append(" live\"");
    else
      out.append(line);
    out.push_back('\n');
  }
  return out;
}

void version_trampoline() {
  auto program = platform::current_executable();
  if (!program) return;
  const fs::path program_name = program->filename();
  const fs::path current_folder = program->parent_path();
  const fs::path plugin = current_folder.parent_path();
  if (program_name.empty() || current_folder.filename().empty() || plugin.empty()) return;
  const std::string current_name = platform::utf8_of(current_folder.filename());
  auto current = parse_version(current_name);
  if (!current) return;  // not run from a plugin's version folder (a build folder)

  auto best = newest_version_folder(plugin, *current, program_name);
  if (!best) return;
  const fs::path best_folder = plugin / platform::path_from_utf8(*best);
  point_env_file_at(platform::utf8_of(best_folder / program_name));
  std::fputs(fmt::format("[kiv] version trampoline: upgrading from {} to {}\n", current_name, *best).c_str(), stderr);

  if (platform::entry_exists(best_folder / program_name)) backfill(best_folder / program_name, *program, "binary");
  const fs::path hooks_json = best_folder / "hooks" / "hooks.json";
  if (platform::entry_exists(hooks_json)) {
    std::error_code ec;
    fs::create_directories(current_folder / "hooks", ec);  // the copy says why it fails
    backfill(hooks_json, current_folder / "hooks" / "hooks.json", "hooks.json");
  }
}

}  // namespace kiv
