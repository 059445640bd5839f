// The plugin as a user has it: installed by `cmake --install`, added to
// Claude Code through its marketplace folder, upgraded under a running
// session, and its slash commands run by a session.

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/package_version.hpp"
#include "base/uuid.hpp"
#include "e2e/e2e_support.hpp"
#include "live/start.hpp"
#include "registry/perch_files.hpp"
#include "support/command_texts.hpp"
#include "support/ids.hpp"

namespace kiv::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using testing::wait_until;

// The largest program file the plugin may carry: the build's own, with its
// debug information, is some 90 MB.
constexpr std::uintmax_t MAX_PLUGIN_PROGRAM_BYTES = 20u << 20;

nlohmann::json tool_use(std::string_view command) {
  return {{"tool_use", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "kiv"}}}}}};
}

RunResult run_program(const World& world, const fs::path& program, std::vector<std::string> args) {
  platform::ChildSpec spec = world.home().spec(std::move(args), {.env = world.env(), .cwd = world.project(), .timeout = 60s});
  spec.program = program.string();
  return testing::finished_run(platform::run_child(spec), program.filename().string());
}

// Which file a path names: its device and inode.
std::pair<dev_t, ino_t> file_id(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

// The export lines of an environment file that set `name`.
std::vector<std::string> exports_of(const std::string& env, std::string_view name) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\n', at);
    if (end == std::string::npos) end = env.size();
    const std::string line = env.substr(at, end - at);
    if (line.starts_with("export " + std::string(name) + "=")) found.push_back(line);
    at = end + 1;
  }
  return found;
}

class Plugin : public ::testing::Test {
 protected:
  fs::path kivery() const { return world.home().home() / "kivery"; }
  // Where Claude Code keeps the installed copy of `version`.
  fs::path cache(std::string_view version) const {
    return world.config_dir() / "plugins" / "cache" / "lindmar" / "qor" / std::string(version);
  }

  World world;
};

TEST_F(Plugin, InstalledFromTheMarketplaceItsHooksGiveASessionItsContext) {
  // Claude Code recorded the install and copied the version folder, with a
  // stripped program that runs.
  const nlohmann::json installed =
      nlohmann::json::parse(read_file(world.config_dir() / "plugins" / "installed_plugins.json"), nullptr, false);
  ASSERT_TRUE(installed.is_object());
  const nlohmann::json& record = installed["plugins"][std::string(PLUGIN_ID)][0];
  EXPECT_EQ(record.value("installPath", ""), cache(package_version()).string());
  EXPECT_EQ(record.value("version", ""), package_version());
  const fs::path copy = cache(package_version()) / "kiv";
  ASSERT_TRUE(fs::is_regular_file(copy));
  EXPECT_LT(fs::file_size(copy), MAX_PLUGIN_PROGRAM_BYTES);
  EXPECT_EQ(run_program(world, copy, {"--version"}).out, "kiv " + std::string(package_version()) + "\n");
  for (std::string_view file : {"hooks/hooks.json", "CHANGELOG.md", ".claude-plugin/plugin.json", "commands/send.md"})
    EXPECT_TRUE(fs::is_regular_file(cache(package_version()) / file)) << file;

  // A session of the Self alice, with a message waiting for it.
  const std::string session = random_uuid_v4();
  ASSERT_EQ(world.join_as("alice", session).exit_code, 0);
  ASSERT_EQ(world.kiv({"send", "alice", "bob"}, "E2E_WAITING for alice").exit_code, 0);
  // Its prompt takes the waiting message; its first Bash call sends another,
  // which reaches the session before its second call runs.
  world.model().script(nlohmann::json{
      {"rules",
       {{{"match", "E2E_PLUGIN_TURN"}, {"tool_result", false},
         {"answer", tool_use("echo E2E_BEFORE_TOOL | \"$KIV\" send alice bob && echo first-done")}},
        {{"match", "first-done"}, {"tool_result", true}, {"answer", tool_use("echo second-done")}},
        {{"tool_result", true}, {"answer", {{"text", "turn done"}}}}}},
      {"default", {{"text", "ok"}}}}.dump());
  const RunResult turn =
      world.claude({"-p", "E2E_PLUGIN_TURN", "--resume", session, "--output-format", "json", "--allowedTools", "Bash"});
  ASSERT_EQ(turn.exit_code, 0) << turn.err;

  // SessionStart: the session's program is the version folder's, which a
  // plugin of a folder marketplace runs in place.
  const std::string env = world.env_file_text(session);
  EXPECT_THAT(env, HasSubstr("export KIV=\"" + (world.plugin() / "kiv").string() + "\"\n"));
  const auto requests = world.model().requests();
  const auto prompt = world.model().requests_with("E2E_PLUGIN_TURN");
  ASSERT_EQ(prompt.size(), 1u);
  // SessionStart: the resumed Self is told it is active.
  EXPECT_THAT(prompt[0].turn, HasSubstr("<kiv-active-perch id=\"alice\""));
  // UserPromptSubmit: the waiting message.
  EXPECT_THAT(prompt[0].turn, HasSubstr("<kiv_messages"));
  EXPECT_THAT(prompt[0].turn, HasSubstr("E2E_WAITING for alice"));
  // PreToolUse: the message sent during the turn, with the second call.
  const auto second = world.model().requests_with("second-done");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(second[0].turn, HasSubstr("E2E_BEFORE_TOOL"));
  EXPECT_THAT(spool_rows(kivery() / "alice"),
              ::testing::ElementsAre("bob|E2E_WAITING for alice|1", "bob|E2E_BEFORE_TOOL|1"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

TEST_F(Plugin, AnUpgradeMovesARunningSessionAndWrapperToTheNewProgram) {
  const std::string newer = next_plugin_version();
  const fs::path old_folder = world.plugin();
  const fs::path new_folder = old_folder.parent_path() / newer;
  world.model().script(R"({"rules":[],"default":{"text":"ready"}})");
  ASSERT_EQ(world.kiv({"setup", "alice"}).exit_code, 0);
  const RunResult started = world.kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  const auto wrapper_log = [] {
    auto path = psyche_wrapper_log_path(testing::agent_id("alice"));
    return path ? read_file(*path) : std::string();
  };

  // A session of the old version that stays open.
  const std::string session = random_uuid_v4();
  StreamSession open(world, session);
  ASSERT_TRUE(open.say("E2E_FIRST_TURN")) << open.transcript();
  EXPECT_THAT(exports_of(world.env_file_text(session), "KIV"),
              AllOf(Not(IsEmpty()), Each("export KIV=\"" + (old_folder / "kiv").string() + "\"")));

  // The newer build into the same prefix, then Claude Code's update.
  world.install_build(true);
  ASSERT_TRUE(fs::is_regular_file(new_folder / "kiv"));
  EXPECT_THAT(read_file(world.prefix() / "share" / "kiv" / "marketplace" / ".claude-plugin" / "marketplace.json"),
              HasSubstr("\"./qor/" + newer + "\""));
  const RunResult updated = world.claude({"plugin", "update", std::string(PLUGIN_ID)});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;

  // The open session's next start moves it to the new program, and fills the
  // old version folder, whose hooks it goes on loading, with the new files.
  const auto old_hooks = file_id(old_folder / "hooks" / "hooks.json");
  ASSERT_TRUE(open.say("/compact")) << open.transcript();
  const std::string env = world.env_file_text(session);
  EXPECT_THAT(exports_of(env, "KIV"), AllOf(Not(IsEmpty()), Each("export KIV=\"" + (new_folder / "kiv").string() + "\"")));
  EXPECT_THAT(exports_of(env, "LIVE"),
              AllOf(Not(IsEmpty()), Each("export LIVE=\"" + (new_folder / "kiv").string() + " live\"")));
  EXPECT_EQ(run_program(world, old_folder / "kiv", {"--version"}).out, "kiv " + newer + "\n");
  // Both builds carry the same hooks: that the file was replaced shows.
  EXPECT_NE(file_id(old_folder / "hooks" / "hooks.json"), old_hooks);
  EXPECT_EQ(read_file(old_folder / "hooks" / "hooks.json"), read_file(new_folder / "hooks" / "hooks.json"));

  // The wrapper started by the old program hands itself over to the new
  // version's program, the one the session now runs, keeping its pid file
  // current.
  const fs::path installed = new_folder / "kiv";
  const auto pid_file = wrapper_pid_path(testing::id_name("alice"));
  ASSERT_TRUE(pid_file);
  std::string successor;
  ASSERT_TRUE(wait_until(
      [&] {
        successor = read_file(*pid_file);
        std::error_code ec;
        return !successor.empty() && fs::read_symlink(fs::path("/proc") / successor / "exe", ec) == installed;
      },
      60s))
      << wrapper_log();
  // The old wrapper writes the pid file first and then logs the hand-over.
  EXPECT_TRUE(wait_until([&] { return wrapper_log().find("HANDOFF wrapper: new pid=") != std::string::npos; }, 60s))
      << wrapper_log();
  // A command run from the old version folder, as a session that has not
  // started again since runs it, knows it for its own and stops it.
  EXPECT_EQ(run_program(world, old_folder / "kiv", {"live", "stop", "alice"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::path("/proc") / successor); }, 60s));
}

TEST_F(Plugin, ASlashCommandSendsAMessage) {
  ASSERT_EQ(world.kiv({"setup", "bob"}).exit_code, 0);
  // The model does what the command's text asks: the send, with the message
  // on standard input.
  const std::string send = "\"$KIV\" send bob <<'KIV_MESSAGE'\nE2E_SLASH_HELLO from a command\nKIV_MESSAGE";
  world.model().script(nlohmann::json{
      {"rules",
       {{{"match", "Send a message to another agent"}, {"tool_result", false}, {"answer", tool_use(send)}},
        {{"tool_result", true}, {"answer", {{"text", "sent"}}}}}},
      {"default", {{"text", "ok"}}}}.dump());
  const RunResult run = world.claude({"-p", "/qor:send bob E2E_SLASH_HELLO from a command", "--output-format", "json",
                                      "--allowedTools", "Bash"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto expanded = world.model().requests_with("<command-name>/qor:send</command-name>");
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_THAT(expanded[0].turn, HasSubstr("Arguments: `bob E2E_SLASH_HELLO from a command`"));
  EXPECT_THAT(spool_rows(kivery() / "bob"), ::testing::ElementsAre("|E2E_SLASH_HELLO from a command|0"));
  EXPECT_THAT(world.leftovers(), ::testing::IsEmpty());
}

// Claude runs the calls of the slash commands' texts as they are written,
// in its Bash tool: each one, with --help in place of its arguments, must run
// the program and exit 0 there, where a quoted two-word variable names no
// program at all.
TEST_F(Plugin, EveryCallOfTheCommandTextsRunsInASessionsBash) {
  std::vector<std::string> calls;
  std::vector<fs::path> texts;
  for (const auto& entry : fs::directory_iterator(world.plugin() / "commands")) texts.push_back(entry.path());
  std::sort(texts.begin(), texts.end());
  for (const fs::path& text : texts)
    for (const std::string& call : testing::kiv_calls(read_file(text))) {
      const std::string command = testing::command_words(call) + " --help";
      if (std::find(calls.begin(), calls.end(), command) == calls.end()) calls.push_back(command);
    }
  ASSERT_GE(calls.size(), 10u);
  std::string script;
  for (std::size_t k = 0; k < calls.size(); ++k)
    script += calls[k] + " >/dev/null 2>&1; echo \"E2E_CALL_" + std::to_string(k) + "_EXIT=$?\"\n";
  world.model().script(nlohmann::json{
      {"rules",
       {{{"match", "E2E_COMMAND_CALLS"}, {"tool_result", false}, {"answer", tool_use(script)}},
        {{"tool_result", true}, {"answer", {{"text", "ran them"}}}}}},
      {"default", {{"text", "ok"}}}}.dump());
  const RunResult run = world.claude({"-p", "E2E_COMMAND_CALLS", "--output-format", "json", "--allowedTools", "Bash"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto ran = world.model().requests_with("E2E_CALL_0_EXIT=");
  ASSERT_EQ(ran.size(), 1u);
  for (std::size_t k = 0; k < calls.size(); ++k)
    EXPECT_THAT(ran[0].turn, HasSubstr("E2E_CALL_" + std::to_string(k) + "_EXIT=0")) << calls[k];
}

}  // namespace
}  // namespace kiv::e2e
