// The message road through kiv.exe under Wine, with the home under
// LOCALAPPDATA: listeners print what senders send, a message to a perch
// that is not listening waits in its spool and is printed once when its
// listener starts, `list` shows the perches, and a listener killed outright
// loses nothing. Git and Claude Code are no children here: the commands
// that run them are covered by the Linux suites. Wine's TCP table names no
// owning process, so its listeners refuse every connection and each message
// takes the spool, from which the listener prints it.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "commands/new_alarm.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto GENEROUS = std::chrono::minutes(2);

class RoadWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    local_app_data = fs::temp_directory_path() / ("kiv-road-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_app_data);
    fs::create_directories(local_app_data);
  }
  void TearDown() override {
    listeners.clear();
    std::error_code ec;
    fs::remove_all(local_app_data, ec);
  }

  platform::ChildSpec kiv(std::vector<std::string> args) const {
    platform::ChildSpec spec;
    spec.program = KIV_BINARY;
    spec.args = std::move(args);
    spec.env = {{"LOCALAPPDATA", local_app_data.string()}};
    if (claude_config) spec.env.emplace_back("CLAUDE_CONFIG_DIR", platform::utf8_of(*claude_config));
    if (qor_home)
      spec.env.emplace_back("QOR_HOME", platform::utf8_of(*qor_home));
    else
      spec.env_remove = {"QOR_HOME"};
    spec.timeout = GENEROUS;
    return spec;
  }

  platform::ChildResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    auto spec = kiv(std::move(args));
    spec.stdin_data = std::move(input);
    auto result = platform::run_child(spec);
    EXPECT_TRUE(result);
    return result ? *result : platform::ChildResult{};
  }

  fs::path home() const { return local_app_data / "qor"; }

  // A listener of `id`, once `list` shows it online.
  platform::LineChild& listen(const std::string& id) {
    auto child = platform::LineChild::start(kiv({"poll", id, "listen"}));
    EXPECT_TRUE(child);
    listeners.push_back(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run({"list"}).out.find("SELF:" + id + " listener online") != std::string::npos) break;
      ::Sleep(50);
    }
    return listeners.back();
  }

  // Whether every spooled row of `id` is marked printed within GENEROUS.
  bool wait_marked(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pending = pending_count_at(home() / "kivery" / id);
      if (pending && *pending == 0) return true;
      ::Sleep(20);
    }
    return false;
  }

  fs::path local_app_data;
  // The home named by QOR_HOME in place of the one under LOCALAPPDATA.
  std::optional<fs::path> qor_home;
  // Claude Code's configuration folder, named by CLAUDE_CONFIG_DIR.
  std::optional<fs::path> claude_config;
  // A list: the references `listen` hands out stay valid as it grows.
  std::list<platform::LineChild> listeners;
};

std::string msg_line(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

TEST_F(RoadWin32Test, VersionAndAnEmptyListNeedNoHomeButMakeItUnderLocalAppData) {
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_THAT(version.out, ::testing::StartsWith("kiv "));
  auto list = run({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "");
  EXPECT_TRUE(fs::is_directory(home() / "kivery"));
}

// The program's text is UTF-8, which the standard library would take for the
// ANSI code page and turn "Zo\u00EB" into "Zo\u00C3\u00AB".
TEST_F(RoadWin32Test, AHomeNamedWithNonAsciiCharactersIsMadeAtExactlyThatFolder) {
  qor_home = local_app_data / L"Zo\u00EB \u00FC\u4E2D" / "home";
  listen("alice");
  auto sent = run({"send", "carol", "bob"}, std::string("kept"));
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(fs::exists(*qor_home / "kivery" / "alice"));
  EXPECT_TRUE(fs::exists(*qor_home / "kivery" / "carol" / "spool.db"));
  EXPECT_EQ(run({"list"}).out, "SELF:alice listener online\n");
  std::vector<std::wstring> made;
  for (const auto& entry : fs::directory_iterator(local_app_data)) made.push_back(entry.path().filename().native());
  EXPECT_THAT(made, ::testing::ElementsAre(qor_home->parent_path().filename().native()));
}

// Windows gives a program its command line in UTF-16 and its argv in the
// ANSI code page: a word of a message and a message file under a folder
// named with non-ASCII characters reach the alarm as they were given.
TEST_F(RoadWin32Test, AnAlarmTakesNonAsciiWordsAndAMessageFileUnderANonAsciiFolder) {
  const fs::path folder = local_app_data / L"Zo\u00EB \u4E2D";
  fs::create_directories(folder);
  ASSERT_FALSE(platform::create_file_exclusive(folder / "m.txt", "from the file Zo\xC3\xAB\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"new-alarm", "alice", "+1h", "--message-file", platform::utf8_of(folder / "m.txt")},
        std::vector<std::string>{"new-alarm", "alice", "+2h", "Zo\xC3\xAB \xE4\xB8\xAD"}}) {
    auto set = run(args);
    EXPECT_EQ(set.exit_code, 0) << set.err;
  }
  auto alarms = new_alarm::read_alarm_file(home() / "pulses" / "alice.json");
  ASSERT_TRUE(alarms);
  std::vector<std::string> messages;
  for (const PulseEntry& alarm : *alarms) messages.push_back(alarm.message);
  EXPECT_THAT(messages, ::testing::ElementsAre("from the file Zo\xC3\xAB", "Zo\xC3\xAB \xE4\xB8\xAD"));
}

TEST_F(RoadWin32Test, AListenerPrintsWhatSendersSend) {
  auto& alice = listen("alice");
  for (const char* body : {"hello", "a <b> & \"c\""}) {
    auto sent = run({"send", "alice", "bob"}, std::string(body));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  EXPECT_EQ(alice.read_line(GENEROUS), msg_line("bob", "hello"));
  EXPECT_EQ(alice.read_line(GENEROUS), msg_line("bob", "a &lt;b&gt; &amp; &quot;c&quot;"));
}

TEST_F(RoadWin32Test, AMessageToAnOfflinePerchWaitsInItsSpoolAndIsPrintedOnce) {
  auto& alice = listen("alice");
  auto sent = run({"send", "carol", "bob"}, std::string("kept for later"));
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(fs::exists(home() / "kivery" / "carol" / "spool.db"));
  EXPECT_EQ(run({"list"}).out, "SELF:alice listener online\n");

  auto& carol = listen("carol");
  EXPECT_EQ(carol.read_line(GENEROUS), msg_line("bob", "kept for later"));
  auto list = run({"list"});
  EXPECT_THAT(list.out, HasSubstr("SELF:alice listener online\n"));
  EXPECT_THAT(list.out, HasSubstr("SELF:carol listener online\n"));
  // Printed once: nothing more comes, and alice got nothing.
  EXPECT_EQ(carol.read_line(500ms), std::nullopt);
  EXPECT_EQ(alice.read_line(100ms), std::nullopt);
}

TEST_F(RoadWin32Test, AKilledListenerLosesNothing) {
  {
    auto& first = listen("dave");
    EXPECT_EQ(run({"send", "dave", "bob"}, std::string("before")).exit_code, 0);
    EXPECT_EQ(first.read_line(GENEROUS), msg_line("bob", "before"));
    // Delivery is at least once: a kill between the print and the row's mark
    // would print "before" again. Kill once it is marked, so that what comes
    // next shows only what a kill may not lose.
    EXPECT_TRUE(wait_marked("dave"));
    EXPECT_TRUE(first.signal(platform::Signal::Kill));
    EXPECT_TRUE(first.wait(GENEROUS));
  }
  auto sent = run({"send", "dave", "bob"}, std::string("while gone"));
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  auto& second = listen("dave");
  EXPECT_EQ(second.read_line(GENEROUS), msg_line("bob", "while gone"));
  EXPECT_EQ(run({"send", "dave", "bob"}, std::string("after")).exit_code, 0);
  EXPECT_EQ(second.read_line(GENEROUS), msg_line("bob", "after"));
  EXPECT_EQ(second.read_line(500ms), std::nullopt);
}

// Windows cannot run a program in place of another: a newer program file
// installed under a listener would print to a stream whose reader follows
// the listener's own process only. The listener serves its stream on.
TEST_F(RoadWin32Test, AListenerOfferedANewerProgramServesItsStreamOn) {
  claude_config = local_app_data / "claude";
  auto& erin = listen("erin");
  EXPECT_EQ(run({"send", "erin", "bob"}, std::string("before")).exit_code, 0);
  EXPECT_EQ(erin.read_line(GENEROUS), msg_line("bob", "before"));

  const fs::path newer = local_app_data / "plugin" / "9.9.9";
  fs::create_directories(newer);
  fs::copy_file(KIV_BINARY, newer / fs::path(KIV_BINARY).filename());
  fs::create_directories(*claude_config / "plugins");
  // Forward slashes: the text is JSON, whose strings escape a backslash.
  std::string folder = platform::utf8_of(newer);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  ASSERT_FALSE(platform::create_file_exclusive(*claude_config / "plugins" / "installed_plugins.json",
                                               R"({"version":2,"plugins":{"qor@lindmar":[{"installPath":")" + folder +
                                                   R"("}]}})"));
  for (const char* body : {"after one", "after two"}) {
    EXPECT_EQ(run({"send", "erin", "bob"}, std::string(body)).exit_code, 0);
    EXPECT_EQ(erin.read_line(GENEROUS), msg_line("bob", body));
  }
  EXPECT_EQ(erin.wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace kiv
