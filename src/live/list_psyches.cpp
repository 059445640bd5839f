/*
 * Lists the Dazeza of every Self found either by a wrapper pid file in the status folder or by a
 * Dazeza perch folder under the kivery home. Both searches fill one set, so a Self found both ways
 * is listed once. For each Self the line is built from its pid file, a process check of that pid,
 * its psyche status record and its wrapper state's session. Anything that cannot be read prints
 * "-" instead of failing; only a missing status or kivery folder stops the listing.
 */
#include "live/list_psyches.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <set>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "context/wrapper_state.hpp"
#include "live/psyche_status.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// A name taken from the disk counts only when it is an agent id.
void add_if_self(std::set<AgentId>& selves, std::string_view name) {
  if (auto self = validate_agent_id(name)) selves.insert(std::move(*self));
}

// Selves with a Dazeza perch folder: nested under the Self, or flat in the
// older layout.
void selves_with_psyche_folders(const fs::path& kivery, std::set<AgentId>& selves) {
  for (const fs::path& folder : child_folders(kivery)) {
    const std::string name = platform::utf8_of(folder.filename());
    // The length test keeps a folder named just "-psyche" from yielding an empty name;
    // "scout-psyche" yields "scout", which then still has to pass as an agent id.
    if (name.size() > PSYCHE_SUFFIX.size() && name.ends_with(PSYCHE_SUFFIX))
      add_if_self(selves, std::string_view(name).substr(0, name.size() - PSYCHE_SUFFIX.size()));
    // An error from is_directory counts as no nested folder, not as a failure of the listing.
    std::error_code ec;
    if (fs::is_directory(folder / "nested" / platform::path_from_utf8(name + std::string(PSYCHE_SUFFIX)), ec))
      add_if_self(selves, name);
  }
}

// Gives "-" when the state path cannot be resolved, the record cannot be read, or its uuid is
// empty; otherwise the uuid passes through printable before it reaches the line.
std::string session_of(const AgentId& self_id, const PerchId& psyche_id) {
  auto path = wrapper_state_path_resolved(self_id, psyche_id);
  if (!path) return "-";
  auto record = read_wrapper_state_file(*path);
  if (!record || record->session_uuid.empty()) return "-";
  return printable(record->session_uuid);
}

}  // namespace

Result<std::vector<std::string>, Stop> list_psyches() {
  auto status = status_dir();
  if (!status) return Err{status.error()};
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error()};
  std::set<AgentId> selves;
  for (AgentId& self : selves_with_wrapper_pid_files(*status)) selves.insert(std::move(self));
  selves_with_psyche_folders(*kivery, selves);
  std::set<std::string> lines;  // ordered by the psyche id each begins with
  for (const AgentId& self_id : selves) {
    const PerchId psyche_id = psyche_id_of(self_id);
    auto pid = read_wrapper_pid(self_id);
    // alive is "no" whenever the pid file could not be read, so pid=- always goes with alive=no.
    const bool alive = pid && platform::process_exists(*pid);
    auto status_record = read_psyche_status(self_id);
    lines.insert(fmt::format("{} pid={} alive={} gen={} session={}\n", psyche_id,
                             pid ? std::to_string(*pid) : "-", alive ? "yes" : "no",
                             status_record ? std::to_string(status_record->generation) : "-",
                             session_of(self_id, psyche_id)));
  }
  return std::vector<std::string>(lines.begin(), lines.end());
}

ExitStatus run_live_list_psyches(const cli::LiveCommands::ListPsyches&) {
  auto lines = list_psyches();
  // A Stop from finding the folders is reported through stop_with and nothing is printed.
  if (!lines) return stop_with(lines.error());
  for (const std::string& line : *lines) std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
