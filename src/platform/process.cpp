// The parts of process handling that need no operating system.

#include "platform/process.hpp"

#include <optional>
#include <set>
#include <utility>

#include "base/version.hpp"

namespace kiv::platform {
namespace {

std::string_view without_deleted_mark(std::string_view program) {
  constexpr std::string_view DELETED = " (deleted)";
  if (program.ends_with(DELETED)) program.remove_suffix(DELETED.size());
  return program;
}

// The file this process runs, as the process table names it; read once, as
// it never changes for the life of a process (only its mark can).
const std::string& own_program() {
  static const std::string program = [] {
    auto own = read_process_program(current_pid());
    return own ? *own : std::string();
  }();
  return program;
}

// argv[0] and then `leading`, each whole.
bool args_lead_with(const std::vector<std::string>& args, const std::vector<std::string_view>& leading) {
  if (args.size() < leading.size() + 1) return false;
  for (std::size_t i = 0; i < leading.size(); ++i)
    if (args[i + 1] != leading[i]) return false;
  return true;
}

// `<plugin folder>/<version>/<name>`: the plugin folder with its trailing
// slash and the program's name, or absent outside a version folder.
std::optional<std::pair<std::string_view, std::string_view>> plugin_folder_and_name(std::string_view program) {
  const std::size_t name_at = program.rfind('/');
  if (name_at == std::string_view::npos || name_at == 0) return std::nullopt;
  const std::size_t version_at = program.rfind('/', name_at - 1);
  if (version_at == std::string_view::npos) return std::nullopt;
  if (!is_plain_semver(program.substr(version_at + 1, name_at - version_at - 1))) return std::nullopt;
  return std::pair{program.substr(0, version_at + 1), program.substr(name_at + 1)};
}

// The same program: the same file, or the file of the same name in another
// version folder of the same plugin folder. An upgrade of the plugin puts its
// new program beside the old one, and the processes of one upgrade (a
// wrapper handed over to the new file, a session still running the old one)
// must know each other's listeners and wrappers as their own.
bool same_program(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto split_a = plugin_folder_and_name(a), split_b = plugin_folder_and_name(b);
  return split_a && split_b && *split_a == *split_b;
}

}  // namespace

bool image_runs(const ProcessImage& image, std::string_view program, const std::vector<std::string_view>& leading) {
  return !program.empty() && same_program(without_deleted_mark(image.program), without_deleted_mark(program)) &&
         args_lead_with(image.args, leading);
}

bool is_self_or_ancestor(Pid pid) {
  std::set<Pid> seen;
  const ProcessLookup lookup = process_table_lookup();
  for (Pid at = current_pid(); at != 0 && seen.insert(at).second;) {
    if (at == pid) return true;
    auto entry = lookup(at);
    if (!entry) break;
    at = entry->parent;
  }
  return false;
}

bool is_own_process(Pid pid, std::string_view subcommand, std::string_view id) {
  if (!is_single_process_pid(pid)) return false;
  const std::vector<std::string_view> leading{subcommand, id};
  // The arguments first: they turn away almost every other process, which
  // then costs no look at its program file.
  auto args = read_process_args(pid, leading.size() + 1);
  if (!args || !args_lead_with(*args, leading)) return false;
  auto program = read_process_program(pid);
  return program && image_runs({std::move(*program), std::move(*args)}, own_program(), leading);
}

}  // namespace kiv::platform
