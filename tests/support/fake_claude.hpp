#pragma once
// A scripted `claude` for tests: the shell script tests/fixtures/fake-claude/
// claude, first on PATH for the children a test starts, working in a
// temporary folder of its own. A test writes the steps the fake answers with
// and reads back what each call was given.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/harness.hpp"

namespace kiv::testing {

// One answer of the fake; the fields are done in this order.
struct FakeStep {
  std::optional<std::string> match{};          // only a call whose arguments or input hold this
  std::optional<fs::path> await_file{};        // the call goes on once this file exists
  std::optional<int> sleep_secs{};
  std::optional<std::string> write{};          // "<fixture>:<path relative to the call's cwd>"
  std::optional<std::string> delete_path{};
  std::optional<std::string> stdout_text{};    // printed exactly (escaped for the script's printf %b)
  std::optional<std::string> stdout_file{};    // a fixture name, or an absolute path
  std::optional<std::size_t> stdout_bytes{};
  std::optional<std::string> stderr_text{};
  std::optional<int> exit_code{};
  bool kill_parent = false;  // last, the process that ran it killed outright (SIGKILL)
};

// What one call of the fake was given.
struct FakeCall {
  std::vector<std::string> argv;
  std::string stdin_text;
  std::string cwd;  // without the final line feed
  std::string env;  // `env` output, one VAR=value a line
  std::optional<int> pid;
  std::optional<int> exit_code;  // absent while it runs, or when it was killed
  std::optional<std::string> step;  // the step file it took

  bool has_env(const std::string& name) const;
  std::optional<std::string> env_value(const std::string& name) const;
};

class FakeClaude {
 public:
  FakeClaude();
  const fs::path& dir() const { return dir_.path(); }
  // The folder that holds the script.
  static fs::path bin_dir();
  // PATH with the script's folder first and FAKE_CLAUDE_DIR, for a child's
  // environment.
  platform::EnvList env() const;
  // The same for the current process, for the life of the returned guards.
  std::vector<std::unique_ptr<ScopedEnv>> activate() const;

  // Steps are taken in the order they were added.
  void add_step(const FakeStep& step);
  void write_fixture(const std::string& name, std::string_view text) const;

  // Every call so far, in the order they started.
  std::vector<FakeCall> calls() const;
  // The calls once at least `count` have started and the first `count` have
  // ended (so all they were given is written); what there is at the deadline.
  std::vector<FakeCall> ended_calls(std::size_t count, std::chrono::milliseconds timeout = HUNG_AFTER) const;

 private:
  TempDir dir_;
  int steps_ = 0;
};

// A process of the group (other than a zombie) still runs, by /proc: a
// killed `claude` must take its children with it.
bool process_group_running(platform::Pid group);

// The scripted stand-ins print their stdout= and stderr= texts through
// printf %b: a backslash and a line feed are written as escapes so that the
// text comes out unchanged.
std::string printf_b_escaped(std::string_view text);

// The text of a `claude -p --output-format json` answer carrying `result`.
std::string claude_json_answer(std::string_view result, bool is_error = false);

}  // namespace kiv::testing
