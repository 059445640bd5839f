#pragma once
// Test support for the hook handlers: the binary run as Claude Code runs it,
// the child of a process named "claude-parent" whose pid the test knows
// before the binary starts (so that perch records can name it), with hook
// JSON shaped as Claude Code sends it; perch records; stand-in programs that
// log their runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kiv::testing {

// {"session_id":…,"transcript_path":…,"cwd":…,"hook_event_name":…} and the
// event's own keys (given as raw JSON members, e.g. R"("source":"startup")").
std::string hook_json(const std::string& session_id, const std::string& event, const std::string& extra = "");

class ClaudeParent {
 public:
  ClaudeParent();
  // Runs `kiv args` under a fresh claude-parent; `prepare` gets its pid
  // before the binary starts.
  RunResult run(const KivHome& home, std::vector<std::string> args, const RunOptions& options,
                const std::function<void(std::uint32_t)>& prepare = {}) const;

 private:
  TempDir dir_;
};

// A perch record (and its `ready` file) in the home's kivery folder, flat or
// nested under `parent`.
struct HookPerch {
  std::string id;
  std::string state = "live";
  std::string session_id = "";
  std::optional<std::uint32_t> parent_pid{};
  std::string pid = "\"BUSY\"";
  bool ready = true;
  std::string nested_under = "";
  std::string extra_members = "";  // raw JSON members appended to the record
};
fs::path write_perch(const KivHome& home, const HookPerch& perch);

// A folder of programs that append "<name> <args>" to a log when run and
// exit with `status`; put first on PATH.
class LoggingStandIns {
 public:
  explicit LoggingStandIns(const std::vector<std::string>& names, int status = 0);
  std::string path_env() const;  // the folder, then the inherited PATH
  std::string log() const;

 private:
  TempDir dir_;
};

// The hook commands through the binary, as Claude Code runs them, in a
// temporary home whose machine has seen this version already (no primer) and
// whose Claude Code settings already mirror the program (the mirror is
// quiet): a test of those steps sets them up as it needs.
class HookTest : public ::testing::Test {
 protected:
  KivHome home;
  std::vector<std::unique_ptr<ScopedEnv>> env = home.activate();
  ClaudeParent claude;
  fs::path env_file = home.root() / "claude-env";
  fs::path cwd = home.root() / "project";
  fs::path settings = home.root() / "user" / ".claude" / "settings.json";
  fs::path version_sentinel = home.home() / "last-seen-version.json";

  HookTest();

  RunResult hook(const std::string& command, const std::string& input, platform::EnvList extra_env = {},
                 const std::function<void(std::uint32_t)>& prepare = {});
  // The additionalContext of the one line printed, after checking its shape.
  static std::string context_of(const RunResult& r, const std::string& event);
  static std::string program();
  fs::path perch(const std::string& id) const { return home.home() / "kivery" / id; }
};

}  // namespace kiv::testing
