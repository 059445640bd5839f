/*
 * Finds the nearest ancestor process whose name begins with "claude", and wraps the platform's
 * liveness, termination and captured-run calls. It also turns a failed start into a fixed message,
 * optionally followed by the system's reason. The ancestor walk takes its process table through a
 * lookup function, so it can run over any table.
 */
#include "platform/spawn.hpp"

#include <cctype>
#include <set>

namespace kiv {
namespace {

// Compares a prefix without regard to case, using the lowercase PREFIX: "Claude-x" and "CLAUDE"
// match, "clau" does not.
bool named_claude(const std::string& name) {
  constexpr std::string_view PREFIX = "claude";
  if (name.size() < PREFIX.size()) return false;
  for (size_t i = 0; i < PREFIX.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != PREFIX[i]) return false;
  return true;
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid() {
  // One picture of the table for the whole walk.
  return nearest_claude_ancestor(platform::current_pid(), platform::process_table_lookup());
}

std::optional<std::uint32_t> nearest_claude_ancestor(platform::Pid start, const ProcessLookup& lookup) {
  constexpr int MAX_STEPS = 10;
  std::uint32_t current = start;
  std::optional<std::uint32_t> fallback;
  // `visited` ends the walk if a pid comes back, as in a parent loop.
  std::set<std::uint32_t> visited;
  // Each process is looked at once: a parent looked at is the next step's own.
  auto entry = lookup(current);
  // At most ten steps up. `fallback` keeps the first parent found, which is the immediate parent.
  for (int step = 0; step < MAX_STEPS; ++step) {
    if (!visited.insert(current).second) break;
    if (!entry) break;
    std::uint32_t parent = entry->parent;
    // Parent 0 ends the walk.
    if (parent == 0) break;
    if (!fallback) fallback = parent;
    auto p = lookup(parent);
    // The short name is cut at 15 characters; the image name is whole.
    if (p && (named_claude(p->name) || named_claude(p->exe_name))) return parent;
    current = parent;
    // A missing parent entry becomes the next step's `entry`, which then ends the walk and returns
    // the fallback.
    entry = std::move(p);
  }
  return fallback;
}

bool is_process_alive(std::uint32_t pid) { return platform::process_exists(pid); }

void terminate_pid(std::uint32_t pid) {
  platform::terminate_process(pid, std::chrono::seconds(2));
}

platform::ChildSpec& set_no_window(platform::ChildSpec& command) {
  command.no_window = true;
  return command;
}

std::string spawn_error_text(const platform::SpawnError& error) {
  // Start and any other value fall through to the CreateProcessW message.
  switch (error.failure) {
    case platform::SpawnFailure::StdoutPipe:
      return "CreatePipe (stdout) failed";
    case platform::SpawnFailure::StderrPipe:
      return "CreatePipe (stderr) failed";
    case platform::SpawnFailure::StdinPipe:
      return "CreatePipe (stdin) failed";
    case platform::SpawnFailure::AttributeListSize:
      return "InitializeProcThreadAttributeList size probe failed";
    case platform::SpawnFailure::AttributeListInit:
      return "InitializeProcThreadAttributeList init failed";
    case platform::SpawnFailure::HandleListAttribute:
      return "UpdateProcThreadAttribute failed";
    case platform::SpawnFailure::Start:
      break;
  }
  return "CreateProcessW failed";
}

std::string spawn_error_reason(const platform::SpawnError& error) {
  return platform::spawn_system_error_text(error.system_error);
}

std::string spawn_error_detail(const platform::SpawnError& error) {
  return spawn_error_text(error) + " (" + spawn_error_reason(error) + ")";
}

Result<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const platform::EnvList& env,
                                                             std::chrono::milliseconds timeout) {
  auto run = platform::run_captured_no_inherit(program, args, env, timeout);
  // Only the fixed message is returned; the system's reason is dropped.
  if (!run) return Err{spawn_error_text(run.error())};
  return CapturedOutput{run->exit_code, std::move(run->out), std::move(run->err)};
}

}  // namespace kiv
