/*
 * Builds the on-disk state a Dazeza wrapper expects and runs the wrapper binary against it. The
 * DazezaHome constructor activates a test home, creates the project repository, the Self's present
 * record and the generation-1 psyche status, then registers the nested perch. Every path getter
 * derives from that home, so start, log and pending all read and write inside it. start launches
 * the wrapper with the fake claude's environment and writes its pid file only after the process
 * exists. The free helpers scan the process table for children, or for processes by their leading
 * arguments.
 */
#include "support/wrapper_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "live/psyche_status.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"
#include "transport/delivery.hpp"

namespace kiv::testing {

// Members are built in declared order: home_ exists before active_ calls activate() on it, and
// fake_ comes after active_, so it is built with the home's environment already set.
DazezaHome::DazezaHome(std::string self_id) : self_(std::move(self_id)), active_(home_.activate()) {
  make_work_repo(project());
  write_present_self(self_, project());
  write_psyche_status(agent_id(self_), PsycheStatus{1, psyche() + "-1-10-00", "2026-05-14T10:00:00-07:00"});
  register_dazeza();
}

void DazezaHome::register_dazeza() const {
  // The pid is the text BUSY rather than a number. A failed registration becomes a runtime_error,
  // so the fixture cannot go on with a home that is only partly registered.
  auto registered = register_perch(
      perch(), Registration{psyche(), "listen", PidValue::text("BUSY"), std::nullopt, PerchState::Dazeza, std::nullopt});
  if (!registered) throw std::runtime_error(registered.error());
}

fs::path DazezaHome::kivery() const { return home_.home() / "kivery"; }
fs::path DazezaHome::self_perch() const { return kivery() / self_; }
fs::path DazezaHome::perch() const { return kivery() / self_ / "nested" / psyche(); }
fs::path DazezaHome::project() const { return home_.root() / "ledger-tools"; }
fs::path DazezaHome::log_path() const {
  return home_.home() / "logs_latest" / fmt::format("psyche-wrapper-{}.log", self_);
}
fs::path DazezaHome::state_file() const { return perch() / "wrapper-state.json"; }
fs::path DazezaHome::pid_file() const { return home_.home() / "status" / fmt::format(".psyche-wrapper-{}.pid", self_); }
fs::path DazezaHome::psyche_folder() const { return home_.home() / "psyches" / "tracked"; }
fs::path DazezaHome::agent_worktree() const { return psyche_folder() / "agents" / self_; }

std::string DazezaHome::log() const {
  std::error_code ec;
  // The error_code form keeps exists from throwing, so an unreadable or missing path reads as no
  // log.
  if (!fs::exists(log_path(), ec)) return {};
  return read_file(log_path());
}

bool DazezaHome::log_has(std::string_view text, std::chrono::milliseconds timeout) const {
  // Each poll rereads the whole log file until the text shows up or the timeout passes.
  return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::size_t DazezaHome::log_count(std::string_view text) const { return count_of(log(), text); }

std::unique_ptr<BackgroundProcess> DazezaHome::start(const Start& options) {
  platform::EnvList env = fake_.env();
  env.insert(env.end(), options.env.begin(), options.env.end());
  // An empty self_id falls back to the fixture's Self.
  const std::string id = options.self_id.empty() ? self_ : options.self_id;
  auto wrapper = std::make_unique<BackgroundProcess>(
      home_.spec({"_psyche-wrapper", id, std::to_string(options.period), std::to_string(options.gen),
                  psyche() + "-1-10-00", options.pulse_psyche ? "1" : "0"},
                 {.env = env}));
  // As `live start` records it.
  fs::create_directories(pid_file().parent_path());
  // The status folder may not exist yet, hence the create_directories above; writing after the
  // spawn puts the real child pid in the file.
  write_file(pid_file(), std::to_string(wrapper->pid()) + "\n");
  return wrapper;
}

std::vector<std::string> DazezaHome::pending(const fs::path& perch) const {
  std::error_code ec;
  // A perch that never got a spool gives no rows, instead of reading a spool file that is not
  // there.
  if (!fs::exists(perch / "spool.db", ec)) return {};
  return pending_rows(perch);
}

bool DazezaHome::calls_done(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] {
    auto all = fake_.calls();
    // Only the n-th call is checked, and only after the size check shows it exists; it counts as
    // done once its exit code is recorded.
    return all.size() >= n && all[n - 1].exit_code.has_value();
  }, timeout);
}

bool DazezaHome::send(std::string_view from, std::string_view body) const {
  // An empty sender is anonymous.
  const std::optional<PerchId> sender = from.empty() ? std::nullopt : std::optional<PerchId>(perch_id(from));
  // Any outcome but Failed counts, so a message that was only spooled is reported as sent.
  return deliver_to_perch(perch_id(psyche()), sender, body).outcome != DeliveryOutcome::Failed;
}

void stop_wrapper(BackgroundProcess& wrapper) {
  // ASSERT_TRUE returns from this void function on failure, so no terminate is sent to a wrapper
  // that does not catch one yet.
  ASSERT_TRUE(wrapper.catches_terminate());
  wrapper.send_terminate();
  EXPECT_EQ(wrapper.wait(30s), 0);
}

std::vector<platform::Pid> child_pids(platform::Pid parent) {
  std::vector<platform::Pid> children;
  for (platform::Pid pid : listed_pids()) {
    auto info = platform::read_process(pid);
    if (info && info->parent == parent && platform::process_exists(pid)) children.push_back(pid);
  }
  return children;
}

std::vector<platform::Pid> processes_running(const std::vector<std::string>& leading) {
  std::vector<platform::Pid> found;
  for (platform::Pid pid : listed_pids()) {
    auto image = platform::read_process_image(pid);
    // Arguments are compared from index 1, skipping the program path; the size check guarantees
    // args holds at least leading.size() + 1 entries before std::equal reads them.
    if (image && image->args.size() >= leading.size() + 1 &&
        std::equal(leading.begin(), leading.end(), image->args.begin() + 1) && platform::process_exists(pid))
      found.push_back(pid);
  }
  return found;
}

}  // namespace kiv::testing
