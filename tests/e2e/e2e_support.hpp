#pragma once
// The end-to-end world: the real Claude Code program (installed by the stage
// `tests/e2e/run`, which names it in KIV_E2E_CLAUDE), the model stand-in it
// talks to on the loopback interface, the plugin installed from the build as
// a user installs it, a git project, and a temporary home, all offline.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "support/harness.hpp"

namespace kiv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunResult;

// The variable through which the stage names the installed program.
inline constexpr const char* CLAUDE_PROGRAM_ENV = "KIV_E2E_CLAUDE";
// The plugin's id in Claude Code.
inline constexpr std::string_view PLUGIN_ID = "qor@lindmar";

// One request the stand-in answered, as its log line holds it.
struct ModelRequest {
  int n = 0;
  std::int64_t at_ms = 0;  // when it came, in milliseconds since the Unix epoch
  std::string path;
  std::string system;   // the system text
  std::string turn;     // the text of the messages after the model's last answer
  std::string history;  // every message, as compact JSON
  std::string answer;   // the answer given, as compact JSON
};

// The model stand-in (tests/e2e/model-stand-in.mjs) run with Node.js.
class ModelStandIn {
 public:
  explicit ModelStandIn(const fs::path& folder);
  ~ModelStandIn();
  ModelStandIn(const ModelStandIn&) = delete;
  ModelStandIn& operator=(const ModelStandIn&) = delete;

  int port() const { return port_; }
  // Replaces the script the next request is answered by.
  void script(std::string_view json) const;
  std::vector<ModelRequest> requests() const;
  // The requests logged after the byte `offset` of the log (0 for all of
  // them), and `offset` moved past them: a scenario that keeps reading a log
  // grown long reads each request once.
  std::vector<ModelRequest> new_requests(std::size_t& offset) const;
  // The requests whose new turn holds `text`.
  std::vector<ModelRequest> requests_with(std::string_view text) const;

 private:
  fs::path script_;
  fs::path log_;
  std::unique_ptr<testing::BackgroundProcess> process_;
  int port_ = 0;
};

// What `claude -p --output-format json` printed.
struct ClaudeAnswer {
  std::string type;
  std::string subtype;
  bool is_error = true;
  std::string result;
  std::string session_id;
};
std::optional<ClaudeAnswer> parse_claude_answer(std::string_view out);

// The installed Claude Code program; absent outside the stage.
std::optional<fs::path> claude_program();

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const testing::KivHome& home() const { return home_; }
  ModelStandIn& model() { return *model_; }
  const ModelStandIn& model() const { return *model_; }
  const fs::path& project() const { return project_; }
  // The version folder the installed plugin runs from.
  const fs::path& plugin() const { return plugin_; }
  // The install prefix whose marketplace folder the plugin came from.
  const fs::path& prefix() const { return prefix_; }
  fs::path config_dir() const;  // Claude Code's configuration folder
  // `cmake --install` of the build into the prefix: the program under test,
  // or with `next_version` its twin at the next patch version.
  void install_build(bool next_version) const;

  // The offline environment of every run: the home's, the stand-in's
  // address, everything else Claude Code would contact turned off, and the
  // installed program first on PATH as `claude`.
  platform::EnvList env() const;

  // `claude <args>` in the project (or in `cwd`), bounded.
  RunResult claude(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) const;
  RunResult claude_in(const fs::path& cwd, std::vector<std::string> args,
                      std::chrono::milliseconds timeout = 60s) const;
  // The same, started and left running.
  std::unique_ptr<testing::BackgroundProcess> start_claude(std::vector<std::string> args) const;
  // A git repository `name` beside the project, with one commit.
  fs::path make_repository(std::string_view name) const;
  // A session `session` that becomes the Self `self`, as a user's session
  // does: its listener takes the session's id, and here ends after a second,
  // so that the Self is offline afterwards. Replaces the model's script.
  RunResult join_as(std::string_view self, std::string_view session) const;
  // `kiv <args>` in the project with the offline environment: the plugin's
  // program, which the sessions run.
  RunResult kiv(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const;

  // What `git <args>` printed in `cwd` ("" when it failed).
  std::string git(const fs::path& cwd, std::vector<std::string> args) const;

  // The transcript of a session of the project, or of one run in `folder`.
  fs::path transcript(std::string_view session_id) const { return transcript_in(project_, session_id); }
  fs::path transcript_in(const fs::path& folder, std::string_view session_id) const;
  // The environment file Claude Code gave the session's SessionStart hooks.
  std::string env_file_text(std::string_view session_id) const;

  // The processes that run with this world's home, this process left out.
  std::vector<platform::Pid> processes() const;
  // The same as "<pid> <command line>", for a failure's message; empty when
  // none is left.
  std::vector<std::string> leftovers() const;

 private:
  testing::KivHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> active_;
  fs::path project_;
  fs::path prefix_;
  fs::path plugin_;
  fs::path bin_;
  std::unique_ptr<ModelStandIn> model_;
};

// A user's session that has become the Self `self` and stays: its listener
// runs in the foreground of a Bash call, so that the session's Claude Code
// process lives as long as the listener does, as a user's session with its
// listener in the Monitor tool does. Its model turns are answered by
// whatever script the stand-in holds when they come.
class SelfSession {
 public:
  // Starts the session in the project, a new one with the id `session` or
  // `session` resumed, and waits until its listener has registered under
  // it (joined() tells). Replaces the model's script.
  SelfSession(const World& world, std::string self, std::string session, bool resume = false);
  // Ends the session, as end() does; kills what is left.
  ~SelfSession();
  SelfSession(const SelfSession&) = delete;
  SelfSession& operator=(const SelfSession&) = delete;

  bool joined() const { return joined_; }
  platform::Pid claude_pid() const { return claude_->pid(); }
  // Stops the Self's listener (`kiv stop`), as the user's force-stop does,
  // and waits for the session to end: true when it did.
  bool end();

 private:
  const World& world_;
  std::string self_;
  std::unique_ptr<testing::BackgroundProcess> claude_;
  bool joined_ = false;
  bool ended_ = false;
};

// A user's session that stays open and takes the user's messages one at a
// time on its standard input (Claude Code's stream-json input), as an open
// terminal session does: its hooks stay the ones it loaded at its start.
class StreamSession {
 public:
  // Starts `claude` in the project with the session id `session`.
  StreamSession(const World& world, std::string session);
  // Closes its input, waits for it to end, and kills it when it does not.
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Sends `text` as the user's next message (a slash command too) and waits
  // for the session's "result" line for it; absent when none came in time.
  std::optional<std::string> say(std::string_view text, std::chrono::milliseconds timeout = 120s);
  // The same for a session that also takes turns of its own (a Monitor's
  // events): waits for the result whose answer is `answer`.
  std::optional<std::string> say(std::string_view text, std::string_view answer,
                                 std::chrono::milliseconds timeout = 120s);
  // Everything the session printed before its result lines, for a failure.
  const std::string& transcript() const { return printed_; }
  // Claude Code's own process (the session's shell becomes it).
  platform::Pid claude_pid() const { return claude_->pid(); }

 private:
  std::optional<std::string> say_until(std::string_view text, std::optional<std::string_view> answer,
                                       std::chrono::milliseconds timeout);

  fs::path input_;
  int input_fd_ = -1;
  std::unique_ptr<testing::BackgroundProcess> claude_;
  std::string printed_;
};

// The version of the next build, which the stage installs as the upgrade.
std::string next_plugin_version();

// Rows of a perch folder's spool as "<sender>|<body>|<delivered>".
std::vector<std::string> spool_rows(const fs::path& perch);

}  // namespace kiv::e2e
