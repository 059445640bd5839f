/*
 * Tests the home-folder layer. It covers how qor_home and claude_projects_root pick a folder from
 * environment variables, the creators that make folders below the home and stop with fixed
 * messages, and the path composers and perch classifiers. It also covers perch and wrapper
 * liveness, the commune cursor, atomic writes and copies, and a few text helpers. Cases that
 * depend on the environment or that stop the program run as probes: run_probe_with starts this
 * binary with a replaced environment and collects what the probe prints. In-process tests point
 * the home at a temporary folder through KivHome::activate.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <gmock/gmock.h>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/context_file.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/transport_support.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

using testing::KivHome;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs a probe with exactly the given environment (PATH kept) and returns
// (exit code, stdout, stderr).
struct ProbeRun {
  int code;
  std::string out, err;
};
// The environment is replaced, not merged: only PATH is carried over, falling back to
// /usr/bin:/bin. This keeps variables such as HOME from the test's own environment out of the
// choice. cwd sets the child's working folder when given.
ProbeRun run_probe_with(const std::string& probe, platform::EnvList env,
                        std::optional<fs::path> cwd = std::nullopt, std::vector<std::string> args = {}) {
  platform::ChildSpec spec;
  spec.program = testing::self_executable().string();
  spec.args = testing::probe_args(probe, std::move(args));
  spec.env_mode = platform::EnvMode::Replace;
  env.emplace_back("PATH", platform::get_env("PATH").value_or("/usr/bin:/bin"));
  spec.env = std::move(env);
  spec.cwd = cwd;
  auto run = platform::run_child(spec);
  EXPECT_TRUE(run);
  return {run->exit_code, run->out, run->err};
}

// Prints the path; a stop is printed and ended as the entry point does.
int print_or_stop(const PathResult& path) {
  // A stop prints its message to stderr and exits 1; success prints the path to stdout and exits
  // 0.
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}

KIV_TEST_PROBE("qor-home") { return print_or_stop(qor_home()); }

KIV_TEST_PROBE("kivery-dir") { return print_or_stop(kivery_dir()); }

// args: the creator to call.
KIV_TEST_PROBE("folder-creator") {
  // Maps a creator's name to the creator; an unknown name exits 64, unlike a creator's stop, which
  // exits 1.
  const std::map<std::string, PathResult (*)()> creators{
      {"kivery", &kivery_dir}, {"psyche", &psyche_dir}, {"status", &status_dir},
      {"bin", &bin_dir},       {"pulse", &pulse_dir},
  };
  auto it = creators.find(args.at(0));
  if (it == creators.end()) return 64;
  return print_or_stop(it->second());
}

KIV_TEST_PROBE("claude-projects-root") { return print_or_stop(claude_projects_root()); }

KIV_TEST_PROBE("route-guard-window") {
  // Prints the value as a number so the test compares plain text.
  std::printf("%lld\n", static_cast<long long>(read_route_guard_window_secs()));
  return 0;
}

// Order of choice: QOR_HOME, then LOCALAPPDATA/qor, USERPROFILE/AppData/Local/qor,
// XDG_DATA_HOME/qor, and HOME/.local/share/qor. An empty value counts as unset. For example, with
// only HOME=d/h the home is d/h/.local/share/qor.
TEST(HomeFolderTest, ChoosesTheFirstUsableVariable) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Row {
    const char* name;
    platform::EnvList env;
    std::string expected;
  };
  const Row rows[] = {
      {"qor_home", {{"QOR_HOME", d + "/q"}, {"LOCALAPPDATA", d + "/l"}}, d + "/q"},
      {"empty_qor_home", {{"QOR_HOME", ""}, {"LOCALAPPDATA", d + "/l"}}, d + "/l/qor"},
      {"localappdata", {{"LOCALAPPDATA", d + "/l"}, {"USERPROFILE", d + "/u"}}, d + "/l/qor"},
      {"userprofile", {{"USERPROFILE", d + "/u"}, {"HOME", d + "/h"}}, d + "/u/AppData/Local/qor"},
      {"empty_userprofile", {{"USERPROFILE", ""}, {"XDG_DATA_HOME", d + "/x"}}, d + "/x/qor"},
      {"xdg", {{"XDG_DATA_HOME", d + "/x"}, {"HOME", d + "/h"}}, d + "/x/qor"},
      {"empty_xdg", {{"XDG_DATA_HOME", ""}, {"HOME", d + "/h"}}, d + "/h/.local/share/qor"},
      {"home", {{"HOME", d + "/h"}}, d + "/h/.local/share/qor"},
      // A relative XDG_DATA_HOME counts as unset, as the XDG rules say.
      {"relative_xdg", {{"XDG_DATA_HOME", "x"}, {"HOME", d + "/h"}}, d + "/h/.local/share/qor"},
      {"dot_relative_xdg", {{"XDG_DATA_HOME", "./x"}, {"HOME", d + "/h"}}, d + "/h/.local/share/qor"},
  };
  const fs::path cwd = dir.path() / "cwd";
  fs::create_directories(cwd);
  for (const Row& row : rows) {
    auto run = run_probe_with("qor-home", row.env, cwd);
    EXPECT_EQ(run.code, 0) << row.name << run.err;
    EXPECT_EQ(run.out, row.expected + "\n") << row.name;
    // qor_home creates the chosen folder.
    EXPECT_TRUE(fs::is_directory(row.expected)) << row.name;
    // The working folder stays empty, so no relative path was created in it.
    EXPECT_TRUE(fs::is_empty(cwd)) << row.name;
  }
}

TEST(HomeFolderTest, RelativeLinuxVariablesAreNotUsed) {
  // Each of these would give a home folder below the working folder; the
  // program stops as when nothing is set, and creates nothing there.
  TempDir dir;
  struct Row {
    const char* name;
    platform::EnvList env;
  };
  const Row rows[] = {
      {"relative_home", {{"HOME", "h"}}},
      {"dot_relative_home", {{"HOME", "./h"}}},
      {"both_relative", {{"XDG_DATA_HOME", "x"}, {"HOME", "h"}}},
      {"empty_xdg_relative_home", {{"XDG_DATA_HOME", ""}, {"HOME", "h"}}},
  };
  for (const Row& row : rows) {
    auto run = run_probe_with("qor-home", row.env, dir.path());
    EXPECT_EQ(run.code, 1) << row.name;
    EXPECT_EQ(run.out, "") << row.name;
    // The whole text must match: the stop is the same message as when nothing is set.
    EXPECT_EQ(run.err, "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found\n")
        << row.name;
    EXPECT_TRUE(fs::is_empty(dir.path())) << row.name;
  }
}

TEST(HomeFolderTest, StopsWithTheFixedMessages) {
  TempDir dir;
  // No variables at all: the program stops.
  auto none = run_probe_with("qor-home", {});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("LOCALAPPDATA or USERPROFILE must be set on Windows"));

  write_file(dir.path() / "file", "x");
  // A QOR_HOME below a regular file cannot be created.
  auto below_file = run_probe_with("qor-home", {{"QOR_HOME", (dir.path() / "file" / "sub").string()}});
  EXPECT_EQ(below_file.code, 1);
  EXPECT_THAT(below_file.err, HasSubstr("Failed to create QOR_HOME directory: "));

  // A home that is a file is taken as it is; the first creator then stops.
  auto kivery = run_probe_with("kivery-dir", {{"QOR_HOME", (dir.path() / "file").string()}});
  EXPECT_EQ(kivery.code, 1);
  EXPECT_THAT(kivery.err, HasSubstr("Failed to create kivery directory: "));
  // qor_home itself accepts a home that is a file: only the later creator fails.
  auto home = run_probe_with("qor-home", {{"QOR_HOME", (dir.path() / "file").string()}});
  EXPECT_EQ(home.code, 0);

  // The default home is created too, so a file there gives its own message, naming the qor home
  // rather than QOR_HOME.
  auto default_home = run_probe_with("qor-home", {{"HOME", (dir.path() / "file").string()}});
  EXPECT_EQ(default_home.code, 1);
  EXPECT_THAT(default_home.err, HasSubstr("Failed to create qor home directory: "));
}

// Each creator must stop with exactly its own prefix followed by the not_a_directory text and a
// newline.
TEST(HomeFolderTest, EachCreatorStopsWithItsOwnMessage) {
  TempDir dir;
  // A home that is a plain file: every folder below it is impossible.
  const fs::path file_home = dir.path() / "file-home";
  write_file(file_home, "x");
  // A real home whose "psyches" is a plain file: only psyches/tracked fails.
  const fs::path home = dir.path() / "home";
  write_file(home / "psyches", "x");
  const std::string not_a_folder = std::make_error_code(std::errc::not_a_directory).message();
  struct Row {
    const char* creator;
    fs::path home;
    std::string message;
  };
  // Every creator fails under file_home. psyche_dir also fails in a home whose "psyches" entry is
  // a file.
  const Row rows[] = {
      {"kivery", file_home, "Failed to create kivery directory"},
      {"psyche", file_home, "Failed to create psyche directory"},
      {"psyche", home, "Failed to create psyche directory"},
      {"status", file_home, "Failed to create status directory"},
      {"bin", file_home, "Failed to create bin dir"},
      {"pulse", file_home, "Failed to create pulse directory"},
  };
  for (const Row& row : rows) {
    auto run = run_probe_with("folder-creator", {{"QOR_HOME", row.home.string()}}, std::nullopt, {row.creator});
    EXPECT_EQ(run.code, 1) << row.creator << " in " << row.home;
    EXPECT_EQ(run.out, "") << row.creator;
    EXPECT_EQ(run.err, row.message + ": " + not_a_folder + "\n") << row.creator << " in " << row.home;
  }
  // The same creators succeed once nothing stands in the way.
  fs::remove(home / "psyches");
  for (const char* creator : {"kivery", "psyche", "status", "bin", "pulse"}) {
    auto run = run_probe_with("folder-creator", {{"QOR_HOME", home.string()}}, std::nullopt, {creator});
    EXPECT_EQ(run.code, 0) << creator << run.err;
    // The output minus its trailing newline must be an existing folder.
    EXPECT_TRUE(fs::is_directory(run.out.substr(0, run.out.size() - 1))) << creator;
  }
}

// CLAUDE_CONFIG_DIR/projects comes first, and an empty value counts as unset. After it come
// USERPROFILE/.claude/projects and HOME/.claude/projects. The folder is only composed, never
// created.
TEST(HomeFolderTest, ClaudeProjectsRoot) {
  TempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(run_probe_with("claude-projects-root", {{"CLAUDE_CONFIG_DIR", d + "/c"}}).out, d + "/c/projects\n");
  EXPECT_EQ(run_probe_with("claude-projects-root", {{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", d + "/u"}}).out,
            d + "/u/.claude/projects\n");
  EXPECT_EQ(run_probe_with("claude-projects-root", {{"HOME", d + "/h"}}).out, d + "/h/.claude/projects\n");
  EXPECT_FALSE(fs::exists(d + "/h/.claude"));
  auto none = run_probe_with("claude-projects-root", {});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset"));
}

// HOME is used only when it is absolute and not empty. Otherwise the program stops with the
// USERPROFILE message, even when USERPROFILE is merely empty.
TEST(HomeFolderTest, ClaudeProjectsRootFallsBackToAnAbsoluteHomeOnly) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string stop = "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: "
                           "environment variable not found\n";
  struct Row {
    const char* name;
    platform::EnvList env;
    std::optional<std::string> expected;  // absent: the program stops
  };
  const Row rows[] = {
      {"empty_userprofile", {{"USERPROFILE", ""}, {"HOME", d + "/h"}}, d + "/h/.claude/projects"},
      {"empty_config_and_profile", {{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", ""}, {"HOME", d + "/h"}},
       d + "/h/.claude/projects"},
      {"relative_home", {{"HOME", "h"}}, std::nullopt},
      {"empty_userprofile_relative_home", {{"USERPROFILE", ""}, {"HOME", "h"}}, std::nullopt},
      {"empty_home", {{"HOME", ""}}, std::nullopt},
  };
  for (const Row& row : rows) {
    auto run = run_probe_with("claude-projects-root", row.env, dir.path());
    if (row.expected) {
      EXPECT_EQ(run.code, 0) << row.name << run.err;
      EXPECT_EQ(run.out, *row.expected + "\n") << row.name;
    } else {
      EXPECT_EQ(run.code, 1) << row.name;
      EXPECT_EQ(run.err, stop) << row.name;
    }
  }
}

TEST(HomeFolderTest, CreatorsAndComposers) {
  KivHome home;
  auto env = home.activate();
  const fs::path h = home.home();
  // The home does not exist before the first call: qor_home creates it.
  EXPECT_FALSE(fs::exists(h));
  EXPECT_EQ(qor_home().value(), h);
  EXPECT_EQ(bin_dir().value(), h / "bin");
  // bin_dir creates its folder, while sync_settings_path only composes a path.
  EXPECT_TRUE(fs::is_directory(h / "bin"));
  EXPECT_EQ(sync_settings_path().value(), h / "settings.json");
  EXPECT_FALSE(fs::exists(h / "settings.json"));
  EXPECT_EQ(last_seen_version_path().value(), h / "last-seen-version.json");
  EXPECT_EQ(tracked_root().value(), h / "psyches" / "tracked");
  EXPECT_EQ(seed_path().value(), h / "psyches" / "tracked" / "seed");
  EXPECT_EQ(agent_worktree_path(testing::id_name("ada")).value(), h / "psyches" / "tracked" / "agents" / "ada");
  EXPECT_EQ(project_worktree_path("my_app").value(), h / "psyches" / "tracked" / "projects" / "my_app");
  EXPECT_EQ(tracked_agent_info_path(testing::id_name("ada")).value(),
            h / "psyches" / "tracked" / "agents" / "ada" / "info.json");
  EXPECT_EQ(echo_input_path(1713600000).value(), h / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
  // tracked_root creates the tracked folder but none of seed, agents or projects.
  EXPECT_TRUE(fs::is_directory(tracked_root().value()));
  for (const char* p : {"seed", "agents", "projects"}) EXPECT_FALSE(fs::exists(tracked_root().value() / p)) << p;
  EXPECT_EQ(status_dir().value(), h / "status");
  EXPECT_EQ(pulse_dir().value(), h / "pulses");
  // Branch names are the id with an "a-" prefix for agents and "p-" for projects.
  EXPECT_EQ(agent_branch(testing::id_name("ada")), "a-ada");
  EXPECT_EQ(project_branch("my_app"), "p-my_app");
}

// Every character that is not an ASCII letter or digit becomes "-", one per character. "C:\\"
// gives "C--", "\\." gives "--", "_" and spaces give "-", and "ë" gives a single "-".
TEST(HomeFolderTest, EncodeProjectPath) {
  EXPECT_EQ(encode_project_path("C:\\Users\\ada\\Documents\\work\\my_app"), "C--Users-ada-Documents-work-my-app");
  EXPECT_EQ(encode_project_path("C:\\Users\\ada\\.claude\\notes"), "C--Users-ada--claude-notes");
  EXPECT_EQ(encode_project_path("/home/zoë/a b-c"), "-home-zo--a-b-c");
}

// The permission bits of the path itself (a link's own, not its target's).
fs::perms own_perms(const fs::path& path) { return fs::symlink_status(path).permissions(); }
constexpr fs::perms GROUP_OR_OTHERS = fs::perms::group_all | fs::perms::others_all;

// Message text and records are the user's alone: what the program creates is
// private from the start, and a listener's start takes away what an older
// version, git or the user left readable by others.
TEST(HomeFolderTest, TheHomeTreeIsItsUsersAlone) {
  testing::KivHome home;
  testing::TempDir outside;
  // Left wide by others before: the test process keeps the usual mask.
  testing::write_file(home.home() / "kivery" / "old" / "info.json", "{}");
  testing::write_file(home.home() / "psyches" / "tracked" / "seed" / "hooks" / "sample", "#!/bin/sh\n");
  fs::permissions(home.home() / "psyches" / "tracked" / "seed" / "hooks" / "sample", fs::perms::all);
  fs::permissions(home.home() / "kivery" / "old", fs::perms::all);
  testing::write_file(outside.path() / "elsewhere", "not the program's");
  fs::permissions(outside.path() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(outside.path() / "elsewhere", home.home() / "kivery" / "old" / "link");

  // A send creates the recipient's perch, spool and marker; these must be private from creation.
  auto sent = home.run({"send", "bob", "alice"}, {.stdin_data = "private"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // (A sender only reads the registry: the listener below makes it.)
  for (const char* made : {"kivery/bob", "kivery/bob/spool.db", "kivery/bob/.has-messages"}) {
    EXPECT_EQ(own_perms(home.home() / made) & GROUP_OR_OTHERS, fs::perms::none) << made;
  }
  // The older folder is still wide: a send does not tighten paths it did not make.
  EXPECT_NE(own_perms(home.home() / "kivery" / "old") & GROUP_OR_OTHERS, fs::perms::none);  // not yet

  testing::BackgroundProcess listener(home.spec({"poll", "bob", "listen"}));
  // The ready file and the printed message show that the listener's start, which tightens the
  // whole tree, has run.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(home.home() / "kivery" / "bob" / "ready"); }));
  ASSERT_TRUE(listener.read_line());  // "private", printed: the start is behind it
  ASSERT_TRUE(fs::exists(home.home() / "kivery" / ".registry"));
  fs::perms seen = own_perms(home.home()) & GROUP_OR_OTHERS;
  // Links are skipped: their own bits are not the ones the check is about. seen gathers every
  // group or others bit for one final check.
  for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
    if (entry.is_symlink()) continue;
    seen |= own_perms(entry.path()) & GROUP_OR_OTHERS;
    EXPECT_EQ(own_perms(entry.path()) & GROUP_OR_OTHERS, fs::perms::none) << entry.path();
  }
  EXPECT_EQ(seen, fs::perms::none);
  // The owner's permissions stay as they were, the link and its target too.
  EXPECT_EQ(own_perms(home.home() / "psyches" / "tracked" / "seed" / "hooks" / "sample"), fs::perms::owner_all);
  // The tightening does not follow the link to a file outside the home.
  EXPECT_EQ(own_perms(outside.path() / "elsewhere") & fs::perms::others_read, fs::perms::others_read);
}

class PerchFilesTest : public ::testing::Test {
 protected:
  KivHome home;
  std::vector<std::unique_ptr<ScopedEnv>> env = home.activate();

  fs::path make_perch(const fs::path& folder, const std::string& info, bool ready) {
    write_file(folder / "info.json", info);
    if (ready) write_file(folder / "ready", "");
    return folder;
  }
  // The pid text is spliced in unquoted, so callers pass a number or a quoted string such as
  // "\"BUSY\"".
  static std::string record(const std::string& pid) {
    return R"({"kiv_id":"ada","started":"t","mode":"listen","pid":)" + pid +
           R"(,"session_id":"s","state":"live"})";
  }
};

TEST_F(PerchFilesTest, OnlineTest) {
  const std::string self = std::to_string(platform::current_pid());
  const testing::ListenerStandIn listener("live_pid", testing::Checker::ThisProcess);
  struct Row {
    const char* name;
    std::optional<std::string> info;
    bool ready;
    bool online;
  };
  // Online needs a ready file, a readable record with session_id, and a pid that is this perch's
  // listener. A pid given as text, such as BUSY, also counts. The test's own pid is live but no
  // listener, so it is offline, as are pid 0 and a pid with no process.
  const Row rows[] = {
      {"live_pid", record(std::to_string(listener.pid())), true, true},
      // A live process, but not this perch's listener: its pid was reused.
      {"reused_pid", record(self), true, false},
      {"no_ready", record(std::to_string(listener.pid())), false, false},
      {"busy_text", record("\"BUSY\""), true, true},
      {"other_text", record("\"whatever\""), true, true},
      {"dead_pid", record("4294967295"), true, false},
      {"worker_pid_zero", record("0"), true, false},
      {"not_json", std::string("{not valid json"), true, false},
      {"no_session_id", std::string(R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"state":"live"})"), true, false},
      {"no_record", std::nullopt, true, false},
  };
  for (const Row& row : rows) {
    fs::path folder = kivery_dir().value() / row.name;
    fs::create_directories(folder);
    if (row.info) write_file(folder / "info.json", *row.info);
    if (row.ready) write_file(folder / "ready", "");
    // Both lookups, by folder and by id through the kivery folder, must agree.
    EXPECT_EQ(is_perch_online_at(folder), row.online) << row.name;
    EXPECT_EQ(is_perch_online(testing::perch_id(row.name)), row.online) << row.name;
  }
  EXPECT_FALSE(is_perch_online(testing::perch_id("missing")));
}

// Holds the listener's lock on the `ready` of the perch folder args[0] and
// says so, until it is ended.
KIV_TEST_PROBE("hold-listener-presence") {
  auto held = hold_listener_presence(args.at(0));
  std::printf(held ? "held\n" : "refused\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  return 0;
}

// Prints the pid holding a lock on the file args[0], or "none".
KIV_TEST_PROBE("print-lock-holder") {
  const auto holder = platform::lock_holder(args.at(0));
  std::printf("%s\n", holder ? std::to_string(*holder).c_str() : "none");
  return 0;
}

// The process that holds the lock on a perch's `ready` is its listener,
// known without its arguments; once it has ended the perch is offline. A
// record that names this process is judged by its arguments, and the look
// leaves the lock this process holds in place.
TEST_F(PerchFilesTest, TheHolderOfReadyIsTheListener) {
  const fs::path folder = make_perch(kivery_dir().value() / "ada", record("\"BUSY\""), true);
  testing::BackgroundProcess holder({.program = testing::self_executable().string(),
                                     .args = testing::probe_args("hold-listener-presence", {folder.string()})});
  ASSERT_EQ(holder.read_line(), "held");
  // The record names the holder, whose arguments are those of a probe, not a listener.
  write_file(folder / "info.json", record(std::to_string(holder.pid())));
  // By pid and id alone, the holder is judged by its arguments and refused. Given the folder,
  // holding the ready lock is enough.
  EXPECT_FALSE(is_listener_alive(holder.pid(), "ada"));  // its arguments are no listener's
  EXPECT_TRUE(is_listener_alive_at(folder, holder.pid(), "ada"));
  EXPECT_TRUE(is_perch_online_at(folder));
  holder.send_kill();
  ASSERT_TRUE(holder.wait());
  // After the holder is killed, its lock is gone and the perch is offline.
  EXPECT_FALSE(is_perch_online_at(folder));

  auto mine = hold_listener_presence(folder);
  ASSERT_TRUE(mine);
  const auto self = platform::current_pid();
  write_file(folder / "info.json", record(std::to_string(self)));
  // This process holds the lock but is judged by its arguments, so the perch is offline.
  EXPECT_FALSE(is_perch_online_at(folder));
  // A child process then checks the lock and finds this process still holding it after the check
  // above.
  auto look = platform::run_child({.program = testing::self_executable().string(),
                                   .args = testing::probe_args("print-lock-holder", {(folder / "ready").string()}),
                                   .timeout = 20s});
  ASSERT_TRUE(look);
  EXPECT_EQ(look->out, std::to_string(self) + "\n");
}

TEST_F(PerchFilesTest, WrapperAliveByPidFile) {
  auto pid_file = status_dir().value() / ".psyche-wrapper-ada.pid";
  EXPECT_FALSE(is_wrapper_alive(testing::id_name("ada")));
  const std::string self = std::to_string(platform::current_pid());
  // Surrounding ASCII and Unicode whitespace and a leading "+" are accepted. A "-", a value too
  // large for a pid, 0, and anything between two numbers make the file name no live wrapper.
  for (auto [text, alive] : std::vector<std::pair<std::string, bool>>{
           {"not-a-number", false}, {self, true}, {self + "\n", true}, {" +" + self + "\r\n", true},
           {"-" + self, false}, {"4294967296", false}, {"0", false}, {self + " 1", false},
           // No-break space before, em space and a line feed after.
           {"\u00a0" + self + "\u2003\n", true}, {"\u3000+" + self + "\u0085", true},
           {self + "\u00a0" + "1", false}}) {
    write_file(pid_file, text);
    EXPECT_EQ(is_wrapper_alive(testing::id_name("ada")), alive) << text;
  }
}

TEST_F(PerchFilesTest, ARunningWrapperIsThisProgramsWrapperOfTheSelf) {
  const fs::path pid_file = wrapper_pid_path(testing::id_name("ada")).value();
  EXPECT_EQ(pid_file, status_dir().value() / ".psyche-wrapper-ada.pid");
  EXPECT_FALSE(running_wrapper_pid(testing::id_name("ada")));
  testing::WrapperStandIn wrapper("ada");
  testing::WrapperStandIn other("bob");
  write_file(pid_file, std::to_string(wrapper.pid()) + "\n");
  // A pid file names a running wrapper only when that process is a wrapper of this Self.
  EXPECT_EQ(running_wrapper_pid(testing::id_name("ada")), wrapper.pid());
  // A pid that is some other process: this one, another Self's wrapper, one
  // that has ended, none at all.
  for (std::uint32_t pid : {platform::current_pid(), other.pid(), testing::dead_pid(), 0u, 4294967295u}) {
    write_file(pid_file, std::to_string(pid));
    EXPECT_FALSE(running_wrapper_pid(testing::id_name("ada"))) << pid;
  }
  // Unlike a perch record, the text BUSY gives no pid here.
  write_file(pid_file, "BUSY");
  EXPECT_FALSE(running_wrapper_pid(testing::id_name("ada")));
}

TEST_F(PerchFilesTest, TheSelvesOfWrapperPidFilesAreAgentIds) {
  const fs::path status = status_dir().value();
  // Only names of the form .psyche-wrapper-<id>.pid count. An empty id, an id with a space, a .tmp
  // suffix, other files and a name without .pid are all left out.
  for (const char* name : {".psyche-wrapper-bob.pid", ".psyche-wrapper-ada.pid", ".psyche-wrapper-.pid",
                           ".psyche-wrapper-a b.pid", ".psyche-wrapper-x.pid.tmp", "ada.json", ".psyche-wrapper-c"})
    write_file(status / name, "1");
  // The result comes sorted: bob's file is written first, yet ada comes first.
  EXPECT_EQ(selves_with_wrapper_pid_files(status),
            (std::vector<AgentId>{testing::agent_id("ada"), testing::agent_id("bob")}));
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(selves_with_wrapper_pid_files(status / "missing").empty());
}

TEST_F(PerchFilesTest, ComposersAndClassifiers) {
  const fs::path k = kivery_dir().value();
  EXPECT_EQ(perch_dir(testing::id_name("ada-psyche")).value(), k / "ada-psyche");
  EXPECT_EQ(nested_perch_dir(testing::id_name("ada"), testing::id_name("ada-psyche")).value(),
            k / "ada" / "nested" / "ada-psyche");
  // Composing paths creates no perch folder.
  EXPECT_FALSE(fs::exists(k / "ada"));
  EXPECT_EQ(info_file(testing::id_name("ada")).value(), info_file_at(perch_dir(testing::id_name("ada")).value()));
  EXPECT_EQ(ready_file(testing::id_name("ada")).value(), k / "ada" / "ready");
  EXPECT_EQ(inbox_dir(testing::id_name("ada")).value(), k / "ada" / "inbox");
  EXPECT_EQ(last_commune_epoch_path(testing::perch_id("ada")).value(), k / "ada" / ".last-commune-epoch");

  // A worker id ends in "-w" followed by digits after a non-empty prefix. "ada-w3-w4" counts;
  // "ada-w", "ada-W1", "ada-w3x" and "ada-w1-wx" do not.
  for (auto [id, worker] : std::vector<std::pair<std::string, bool>>{
           {"ada-w1", true}, {"ada-w42", true}, {"ada-w0", true}, {"ada-w3-w4", true}, {"ada", false},
           {"my-widget", false}, {"ada-psyche", false}, {"w1", false}, {"-w1", false}, {"ada-w", false},
           {"ada-W1", false}, {"ada-w3x", false}, {"ada-w1-wx", false}})
    EXPECT_EQ(is_worker_perch(id), worker) << id;

  // A psyche or worker perch path must sit in a "nested" folder below a parent perch and carry the
  // matching name. A top-level perch, a different middle folder or a bare relative name does not
  // count.
  EXPECT_TRUE(is_psyche_perch_path(k / "ada" / "nested" / "ada-psyche"));
  EXPECT_FALSE(is_psyche_perch_path(k / "ada-psyche"));
  EXPECT_FALSE(is_psyche_perch_path(k / "ada" / "nested" / "ada-w42"));
  EXPECT_FALSE(is_psyche_perch_path(k / "ada" / "psyches" / "ada-psyche"));
  EXPECT_TRUE(is_worker_perch_path(k / "ada" / "nested" / "ada-w275"));
  EXPECT_FALSE(is_worker_perch_path(k / "ada-w275"));
  EXPECT_FALSE(is_worker_perch_path(k / "ada" / "nested" / "ada-psyche"));
  EXPECT_FALSE(is_worker_perch_path(k / "ada" / "workers" / "ada-w1"));
  EXPECT_FALSE(is_worker_perch_path("ada-w1"));
}

TEST_F(PerchFilesTest, CommuneCursor) {
  // A write for a perch that has no folder creates nothing.
  write_last_commune_epoch(testing::perch_id("ghost"), 1713600000);
  EXPECT_FALSE(fs::exists(perch_dir(testing::id_name("ghost")).value()));
  fs::create_directories(perch_dir(testing::id_name("ada")).value());
  write_last_commune_epoch(testing::perch_id("ada"), 1713600000);
  EXPECT_EQ(read_file(last_commune_epoch_path(testing::perch_id("ada")).value()), "1713600000");
  // Negative values are written as they are.
  write_last_commune_epoch(testing::perch_id("ada"), -5);
  EXPECT_EQ(read_file(last_commune_epoch_path(testing::perch_id("ada")).value()), "-5");
  // The write can take seconds on a busy disk: the stamp lies between the
  // clock's readings around it.
  const auto before = static_cast<long long>(platform::now_epoch_secs());
  write_last_commune_epoch_now(testing::perch_id("ada"));
  const auto after = static_cast<long long>(platform::now_epoch_secs());
  const long long stamped = std::stoll(read_file(last_commune_epoch_path(testing::perch_id("ada")).value()));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

// A missing file, an empty file, text other than one whole number, and a number too large for 64
// bits all read as 0. Surrounding whitespace is trimmed.
TEST_F(PerchFilesTest, CommuneCursorReadsAsZeroUnlessItIsANumber) {
  EXPECT_EQ(read_last_commune_epoch(testing::perch_id("ada")), 0);  // no file
  fs::create_directories(perch_dir(testing::id_name("ada")).value());
  const std::pair<std::string, std::int64_t> rows[] = {
      {"1713600000", 1713600000}, {" 1713600000\n", 1713600000}, {"-5", -5}, {"", 0}, {"12a", 0},
      {"1 2", 0}, {"99999999999999999999", 0}, {std::string(100, '1'), 0},
  };
  for (const auto& [text, epoch] : rows) {
    write_file(last_commune_epoch_path(testing::perch_id("ada")).value(), text);
    EXPECT_EQ(read_last_commune_epoch(testing::perch_id("ada")), epoch) << text;
  }
}

TEST_F(PerchFilesTest, SoftStopKeepsRecordAndSpool) {
  fs::path p = perch_dir(testing::id_name("ada")).value();
  // Markers beside the record and spool, message files in the inbox, and files that must stay: a
  // nameless .msg, a .tmp, a message in a subfolder and a nested perch's ready.
  for (const char* f : {"info.json", "spool.db", "ready", "poison", ".idle-ready", ".has-messages",
                        ".working-counter", "inbox/1-2.msg", "inbox/3-4.msg", "inbox/.msg", "inbox/x.msg.tmp",
                        "inbox/sub/5-6.msg", "nested/ada-psyche/ready"})
    write_file(p / f, "x");
  EXPECT_TRUE(reset_perch_markers(p, "ada"));
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/1-2.msg", "inbox/3-4.msg"})
    EXPECT_FALSE(fs::exists(p / gone)) << gone;
  for (const char* kept : {"info.json", "spool.db", ".working-counter", "inbox/.msg", "inbox/x.msg.tmp",
                           "inbox/sub/5-6.msg", "nested/ada-psyche/ready"})
    EXPECT_TRUE(fs::exists(p / kept)) << kept;
  // A missing perch folder counts as reset.
  EXPECT_TRUE(reset_perch_markers(kivery_dir().value() / "missing", "missing"));
  // A marker that cannot go is said, and the others go all the same.
  write_file(p / "ready", "");
  write_file(p / ".idle-ready", "");
  // A non-empty folder named poison cannot be removed. The error names its path, and the other
  // markers are still removed.
  fs::create_directories(p / "poison" / "inside");
  auto failed = reset_perch_markers(p, "ada");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("could not remove " + (p / "poison").string() + ": "));
  EXPECT_FALSE(fs::exists(p / "ready"));
  EXPECT_FALSE(fs::exists(p / ".idle-ready"));
}

TEST(AtomicWriteTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "info.json";
  ASSERT_TRUE(atomic_write_string(target, "123"));
  ASSERT_TRUE(atomic_write_string(target, "456"));
  EXPECT_EQ(read_file(target), "456");
  // Only the target remains, so the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing parent folder gives no_such_file_or_directory and is not created.
  auto missing = atomic_write_string(dir.path() / "no-such-dir" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));

  // A failed rename removes the temporary file again.
  fs::create_directories(dir.path() / "folder-target");
  write_file(dir.path() / "folder-target" / "x", "keep");
  // The target is a folder, so the rename fails. Two entries, info.json and the folder, mean the
  // temporary file was removed.
  EXPECT_FALSE(atomic_write_string(dir.path() / "folder-target", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicWriteTest, ACopyReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path from = dir.path() / "from.log";
  const fs::path to = dir.path() / "to.log";
  std::string text = "line one\nline two\n";
  // Over a mebibyte of content, so the copy spans many writes.
  text += std::string(1 << 20, 'x');
  write_file(from, text);
  write_file(to, "old");
  ASSERT_TRUE(atomic_copy_file(from, to));
  EXPECT_EQ(read_file(to), text);
  EXPECT_EQ(read_file(from), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A missing source fails with no_such_file_or_directory and leaves the target's earlier content
  // whole.
  auto missing = atomic_copy_file(dir.path() / "none", to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(to), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Each text is long and self-describing, so a torn file shows.
std::string writer_text(int writer, int round) {
  std::string text = "writer " + std::to_string(writer) + " round " + std::to_string(round) + " ";
  text += std::string(20000, static_cast<char>('a' + writer));
  text += " end";
  return text;
}

// Exits 1 at the first failed write, so the parent sees any failure in its exit code.
KIV_TEST_PROBE("atomic-writer") {
  // args: target, writer number, rounds
  const int writer = std::stoi(args[1]);
  const int rounds = std::stoi(args[2]);
  for (int i = 0; i < rounds; ++i)
    if (!atomic_write_string(args[0], writer_text(writer, i))) return 1;
  return 0;
}

TEST(AtomicWriteTest, ConcurrentWritersNeverTearOrLoseTheFile) {
  TempDir dir;
  auto target = dir.path() / "shared.json";
  constexpr int WRITERS = 6;
  constexpr int ROUNDS = 200;
  std::vector<std::unique_ptr<testing::BackgroundProcess>> writers;
  // Six separate processes write 200 rounds each to one target while this process keeps reading
  // it.
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(std::make_unique<testing::BackgroundProcess>(platform::ChildSpec{
        .program = testing::self_executable().string(),
        .args = testing::probe_args("atomic-writer", {target.string(), std::to_string(w), std::to_string(ROUNDS)})}));
  int reads = 0;
  bool seen = false;
  // wait(0ms) only polls, so the read loop keeps running until every writer has ended.
  auto all_done = [&] {
    for (auto& w : writers)
      if (!w->wait(0ms)) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!all_done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writers did not finish";
    auto text = platform::read_record_file(target);
    if (!text) {
      // Before the first write there is nothing; once there, it never goes.
      ASSERT_FALSE(seen) << "the file went missing after a read: " << text.error().message();
      continue;
    }
    seen = true;
    ++reads;
    ASSERT_TRUE(text->starts_with("writer ") && text->ends_with(" end")) << text->substr(0, 40);
    // The fill character is the one just before " end".
    char fill = (*text)[text->size() - 5];
    // Writer numbers are single digits, so the round number starts at index 15, and the space
    // found from there ends the header. From the next index, the first character that is not the
    // fill must be the space of " end", size minus 4.
    ASSERT_EQ(text->find_first_not_of(fill, text->find(' ', 15) + 1), text->size() - 4);
  }
  for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The last rename wins whole: the file is the final text of one writer.
  const std::string last = read_file(target);
  bool final_of_some_writer = false;
  // The final content must equal one writer's last round exactly.
  for (int w = 0; w < WRITERS; ++w) final_of_some_writer |= last == writer_text(w, ROUNDS - 1);
  EXPECT_TRUE(final_of_some_writer) << last.substr(0, 40);
}

// args: target. Writes a text larger than the file size limit allows, so
// the write itself fails after part of the text went to disk.
KIV_TEST_PROBE("atomic-write-over-size-limit") {
  std::signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of ending the process
  // The 4096-byte limit is far below the 20000-byte text. It exits 2 if the limit cannot be set
  // and 3 if the write succeeds anyway.
  rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  auto written = atomic_write_string(args.at(0), std::string(20000, 'x'));
  if (written) return 3;
  std::printf("%s\n", written.error() == std::errc::file_too_large ? "too-large" : written.error().message().c_str());
  return 0;
}

TEST(AtomicWriteTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "info.json";
  write_file(target, "old");
  // Run as a child so the size limit and the ignored signal do not touch the test process.
  auto run = run_probe_with("atomic-write-over-size-limit", {}, std::nullopt, {target.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "too-large\n");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Backslashes become forward slashes, and a "\\?\" prefix is removed ("\\?\UNC\" leaves "UNC/").
// "." and ".." segments are kept as they are.
TEST(ToForwardSlashTest, Cases) {
  EXPECT_EQ(to_forward_slash("/home/u/.claude/ada.md"), "/home/u/.claude/ada.md");
  EXPECT_EQ(to_forward_slash("C:\\Users\\u\\.claude\\ada.md"), "C:/Users/u/.claude/ada.md");
  EXPECT_EQ(to_forward_slash("\\\\?\\C:\\Users\\u\\.claude\\ada-commune.md"), "C:/Users/u/.claude/ada-commune.md");
  EXPECT_EQ(to_forward_slash("\\\\?\\UNC\\srv\\share"), "UNC/srv/share");
  EXPECT_EQ(to_forward_slash("a/./b/../"), "a/./b/../");
}

TEST(ContextBodyTest, StripsTheMarkerLine) {
  TempDir dir;
  // The marker line is removed only when it is the first line, or the line right after closed
  // front matter of at most ten lines. The front matter must use LF endings. Other qor comments, a
  // later marker, unclosed front matter, eleven lines or CRLF leave the text unchanged.
  const std::string M = "<!-- qor:source=echo routed_at=x -->";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "k" + std::to_string(i) + ": v\n";
  struct Row {
    const char* name;
    std::string in, out;
  };
  const Row rows[] = {
      {"marker_then_body", M + "\nline1\nline2\n", "line1\nline2\n"},
      {"marker_only_lf", M + "\n", ""},
      {"marker_only", M, ""},
      {"other_comment", "<!-- qor:other=1 -->\nbody", "<!-- qor:other=1 -->\nbody"},
      {"plain", "just text\n", "just text\n"},
      {"fm_marker_no_lf", "---\na: 1\n---\n" + M, "---\na: 1\n---\n"},
      {"fm_marker_body", "---\na: 1\nb: 2\n---\n" + M + "\n<live-context>body</live-context>\n",
       "---\na: 1\nb: 2\n---\n<live-context>body</live-context>\n"},
      {"fm_no_marker", "---\na: 1\nb: 2\n---\nbody\n", "---\na: 1\nb: 2\n---\nbody\n"},
      {"fm_ten_lines", "---\n" + ten + "---\n" + M + "\nbody", "---\n" + ten + "---\nbody"},
      {"fm_eleven_lines", "---\n" + ten + "x: y\n---\n" + M + "\nbody", "---\n" + ten + "x: y\n---\n" + M + "\nbody"},
      {"fm_unclosed", "---\na: 1\n" + M + "\nbody", "---\na: 1\n" + M + "\nbody"},
      {"fm_crlf", "---\r\na: 1\r\n---\r\n" + M + "\nbody", "---\r\na: 1\r\n---\r\n" + M + "\nbody"},
      {"marker_later", "body\n" + M + "\n", "body\n" + M + "\n"},
  };
  for (const Row& row : rows) {
    write_file(dir.path() / "ctx.md", row.in);
    auto got = read_context_body_stripped(dir.path() / "ctx.md");
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(*got, row.out) << row.name;
  }
  // A missing file is an error, not an empty body.
  auto missing = read_context_body_stripped(dir.path() / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(RouteGuardWindowTest, ReadsTheProjectSetting) {
  TempDir dir;
  struct Row {
    std::optional<std::string> config;
    const char* expected;
  };
  // Only a non-negative integer that fits is used, and 0 is allowed. A missing file, another type,
  // a negative number, 120.0, an oversized number, a non-object or invalid JSON all give the
  // default of 60.
  const Row rows[] = {
      {R"({"route_guard_window_secs":120})", "120\n"}, {std::nullopt, "60\n"},
      {R"({"other":1})", "60\n"},                      {R"({"route_guard_window_secs":"120"})", "60\n"},
      {R"({"route_guard_window_secs":-5})", "60\n"},   {R"({"route_guard_window_secs":0})", "0\n"},
      {R"({"route_guard_window_secs":120.0})", "60\n"}, {R"({"route_guard_window_secs":9223372036854775808})", "60\n"},
      {"[1]", "60\n"},                                 {"not json", "60\n"},
  };
  for (const Row& row : rows) {
    // Each row starts without a settings folder, so a file from an earlier row cannot leak into
    // the next.
    fs::remove_all(dir.path() / ".planning");
    if (row.config) write_file(dir.path() / ".planning" / "config.json", *row.config);
    // The setting is read from .planning/config.json below the working folder, which the probe is
    // given.
    EXPECT_EQ(run_probe_with("route-guard-window", {}, dir.path()).out, row.expected)
        << row.config.value_or("<none>");
  }
}

// Another program's file in the project: whatever stands there, the window
// is read without hanging and without reading more than a settings file.
TEST(RouteGuardWindowTest, FifoDeviceOrHugeFileGivesTheDefault) {
  TempDir dir;
  const fs::path config = dir.path() / ".planning" / "config.json";
  fs::create_directories(config.parent_path());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(run_probe_with("route-guard-window", {}, dir.path()).out, "60\n");
  fs::remove(config);
  fs::create_symlink("/dev/zero", config);
  EXPECT_EQ(run_probe_with("route-guard-window", {}, dir.path()).out, "60\n");
  fs::remove(config);
  // A valid setting padded past 64 KiB still gives the default, so there is a size cap and files
  // over it are not read.
  write_file(config, R"({"route_guard_window_secs":5})" + std::string(64 * 1024, ' '));
  EXPECT_EQ(run_probe_with("route-guard-window", {}, dir.path()).out, "60\n");
}

TEST(SessionIdTest, FallbackEndsInThePid) {
  // Two calls in a row both end in "-<pid>", with more than 15 characters before it.
  std::string a = platform::fallback_session_id();
  std::string b = platform::fallback_session_id();
  std::string suffix = "-" + std::to_string(platform::current_pid());
  EXPECT_TRUE(a.ends_with(suffix));
  EXPECT_TRUE(b.ends_with(suffix));
  EXPECT_GT(a.size(), suffix.size() + 15);
}

}  // namespace
}  // namespace kiv
