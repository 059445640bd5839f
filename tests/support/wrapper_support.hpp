#pragma once
// A home prepared the way `live start` prepares one for a Self's Dazeza
// wrapper, and the wrapper run in it as the real binary with the scripted
// fake `claude` first on its PATH.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fake_claude.hpp"
#include "support/harness.hpp"

namespace kiv::testing {

// The Self's perch record (its cwd the git repository `project()`, named
// "ledger-tools"; its pid this test process) with its `ready` file, the psyche status record of generation 1, and the
// Dazeza's nested perch registered with its `ready` file. The home is the
// test process's own for the fixture's life.
class DazezaHome {
 public:
  explicit DazezaHome(std::string self_id = "alice");

  const KivHome& home() const { return home_; }
  FakeClaude& fake() { return fake_; }
  const FakeClaude& fake() const { return fake_; }
  const std::string& self() const { return self_; }
  std::string psyche() const { return self_ + "-psyche"; }

  fs::path kivery() const;
  fs::path self_perch() const;  // kivery/<self>
  fs::path perch() const;  // kivery/<self>/nested/<self>-psyche
  fs::path project() const;
  fs::path log_path() const;
  fs::path state_file() const;
  fs::path pid_file() const;
  fs::path psyche_folder() const;  // psyches/tracked, the runs' folder
  fs::path agent_worktree() const;

  // Registers the Dazeza's nested perch (record and `ready` file) again, as
  // a new `live start` would after a wrapper's clean-up.
  void register_dazeza() const;

  // The wrapper log so far ("" before it exists).
  std::string log() const;
  bool log_has(std::string_view text, std::chrono::milliseconds timeout = HUNG_AFTER) const;
  // How often the log holds the text.
  std::size_t log_count(std::string_view text) const;

  struct Start {
    std::uint64_t period = 1;
    bool pulse_psyche = false;
    std::uint32_t gen = 1;
    platform::EnvList env{};
    std::string self_id{};  // the Self's id when empty
  };
  // `kiv _psyche-wrapper <self> <period> <gen> <session> <0|1>`; its pid
  // file is written once it runs.
  std::unique_ptr<BackgroundProcess> start(const Start& options);
  std::unique_ptr<BackgroundProcess> start() { return start(Start{}); }

  // The pending rows of a perch folder's spool as "<sender>|<body>".
  std::vector<std::string> pending(const fs::path& perch) const;

  // Waits until the fake `claude` has finished `n` calls.
  bool calls_done(std::size_t n, std::chrono::milliseconds timeout = HUNG_AFTER) const;
  // Delivers a message to the Dazeza from `from`; false when it went nowhere.
  bool send(std::string_view from, std::string_view body) const;

 private:
  std::string self_;
  KivHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> active_;
  FakeClaude fake_;
};

// Ends a wrapper with a stop request, once it catches one, and expects a
// clean end.
void stop_wrapper(BackgroundProcess& wrapper);

// The running children of a process (zombies left out), by the process
// table.
std::vector<platform::Pid> child_pids(platform::Pid parent);

// The processes whose arguments (after argv[0]) begin with `leading`.
std::vector<platform::Pid> processes_running(const std::vector<std::string>& leading);

}  // namespace kiv::testing
