#include "support/hook_support.hpp"

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.hpp"
#include "base/package_version.hpp"
#include "platform/env.hpp"
#include "transport/hook_output.hpp"
#include "platform/process.hpp"

namespace kiv::testing {

namespace {

void make_executable(const fs::path& file, const std::string& text) {
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

std::string hook_json(const std::string& session_id, const std::string& event, const std::string& extra) {
  // Values are pasted in as they are, with no JSON escaping, and the transcript path is built from
  // the session id.
  std::string json = R"({"session_id":")" + session_id + R"(","transcript_path":"/tmp/t/)" + session_id +
                     R"(.jsonl","cwd":"/tmp","hook_event_name":")" + event + "\"";
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

// The script publishes its pid through a temporary file and a rename, so a reader never sees a
// partial pid; it then polls for the go file and runs the rest of its arguments, exiting with
// their status.
ClaudeParent::ClaudeParent() {
  // The binary must be a child, not the script itself: nothing is exec'd.
  make_executable(dir_.path() / "claude-parent",
                  "#!/bin/sh\n"
                  "pidfile=\"$1\"; go=\"$2\"; shift 2\n"
                  "echo $$ > \"$pidfile.tmp\" && mv \"$pidfile.tmp\" \"$pidfile\"\n"
                  "while [ ! -e \"$go\" ]; do sleep 0.01; done\n"
                  "\"$@\"\n"
                  "status=$?\n"
                  "exit $status\n");
}

RunResult ClaudeParent::run(const KivHome& home, std::vector<std::string> args, const RunOptions& options,
                            const std::function<void(std::uint32_t)>& prepare) const {
  TempDir run_dir;
  const fs::path pid_file = run_dir.path() / "pid";
  const fs::path go = run_dir.path() / "go";
  platform::ChildSpec spec = home.spec(std::move(args), options);
  // The script's arguments become the pid file, the go file, then the binary and its own
  // arguments, which the script runs as "$@" after shift 2.
  spec.args.insert(spec.args.begin(), {pid_file.string(), go.string(), spec.program});
  spec.program = (dir_.path() / "claude-parent").string();
  // run_child blocks until the child ends, so it runs on another thread while this one waits for
  // the pid and writes go.
  auto running = std::async(std::launch::async, [spec] { return platform::run_child(spec); });
  // If the pid never appears, go is still written and the run is awaited, so the script is not
  // left polling behind the thread when the error is thrown.
  if (!wait_until([&] { return fs::exists(pid_file); }, 20s)) {
    write_file(go, "");
    running.wait();
    throw std::runtime_error("claude-parent did not start");
  }
  // The rename makes the pid file complete as soon as it exists; stoul stops at the trailing
  // newline from echo.
  const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  if (prepare) prepare(pid);
  write_file(go, "");
  return finished_run(running.get(), "claude-parent");
}

fs::path write_perch(const KivHome& home, const HookPerch& p) {
  fs::path kivery = home.home() / "kivery";
  // A nested perch sits at kivery/<parent>/nested/<id>; for example, id b under a gives
  // kivery/a/nested/b.
  fs::path folder = p.nested_under.empty() ? kivery / p.id : kivery / p.nested_under / "nested" / p.id;
  // pid is pasted as raw JSON, so the default "BUSY" is a JSON string, while digits given as text
  // become a number.
  std::string record = R"({"kiv_id":")" + p.id + R"(","started":"2026-01-01T00:00:00Z","mode":"listen","pid":)" +
                       p.pid + R"(,"session_id":")" + p.session_id + R"(","state":")" + p.state + "\"";
  if (p.parent_pid) record += R"(,"parent_pid":)" + std::to_string(*p.parent_pid);
  if (!p.extra_members.empty()) record += "," + p.extra_members;
  write_file(folder / "info.json", record + "}");
  if (p.ready) write_file(folder / "ready", "");
  return folder;
}

LoggingStandIns::LoggingStandIns(const std::vector<std::string>& names, int status) {
  for (const std::string& name : names)
    make_executable(dir_.path() / name, "#!/bin/sh\necho \"" + name + " $*\" >> \"" +
                                            (dir_.path() / "log").string() + "\"\nexit " + std::to_string(status) +
                                            "\n");
}

std::string LoggingStandIns::path_env() const {
  return dir_.path().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
}

std::string LoggingStandIns::log() const {
  return fs::exists(dir_.path() / "log") ? read_file(dir_.path() / "log") : std::string();
}

HookTest::HookTest() {
  fs::create_directories(cwd);
  // Both entries are built from program(), the canonical path of the binary under test.
  write_file(settings, R"({"env":{"KIV":")" + program() + R"(","LIVE":")" + program() + R"( live"}})");
  // The sentinel holds the version of the running build, so this version counts as seen.
  write_file(version_sentinel, R"({"version":")" + std::string(package_version()) + R"("})");
}

RunResult HookTest::hook(const std::string& command, const std::string& input, platform::EnvList extra_env,
                         const std::function<void(std::uint32_t)>& prepare) {
  // The environment file is added to every hook run, after any variables the caller passed.
  extra_env.emplace_back("CLAUDE_ENV_FILE", env_file.string());
  return claude.run(home, {command}, {.stdin_data = input, .env = extra_env, .cwd = cwd}, prepare);
}

std::string HookTest::context_of(const RunResult& r, const std::string& event) {
  // Exactly one line feed is expected; a failed check is reported but parsing still goes on.
  EXPECT_EQ(count_of(r.out, "\n"), 1u) << r.out;
  auto value = json::parse(r.out);
  // Output that is not JSON returns a marker text instead of throwing, so the test fails on its
  // comparison.
  if (!value) return "<not json>";
  const std::string context = (*value)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  // The whole line must equal what hook_specific_output_line builds from the same context, so the
  // key layout and any other members are checked too.
  EXPECT_EQ(r.out, hook_specific_output_line(event, context));
  return context;
}

// Canonical, so the text written into settings names the real file even if the built path holds
// symlinks or dot segments.
std::string HookTest::program() { return fs::canonical(kiv_binary()).string(); }

}  // namespace kiv::testing
