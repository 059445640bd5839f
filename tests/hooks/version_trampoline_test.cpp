/*
 * Tests the version trampoline: rewrite_program_lines, which points the KIV and LIVE export lines
 * of an environment file at a new program, and the plugin-session-start command. Run from an older
 * version folder, that command copies a newer version's program and hooks.json into its own
 * folder, then updates the environment file and settings.json. The fixture lays out a plugin
 * folder where the tests expect only 1.12.0 to be chosen. Around it sit folders that are orphaned,
 * lack a program file or hold no real program. start() runs the copy in 1.11.24 with session JSON
 * on stdin and CLAUDE_ENV_FILE set.
 */
#include "hooks/version_trampoline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each case traces one rule: CRLF endings become LF and a missing final newline is added, and
// every unindented export KIV line takes the new path, quoted or not. LIVE keeps what follows the
// old path, so "/a/kiv live" becomes "/n live". An indented line, KIV_SESSION_ID and LIVEX are
// left as they are, and blank lines and empty text stay unchanged.
TEST(VersionTrampolineTest, TheProgramLinesNameTheNewProgram) {
  struct Case {
    const char* text;
    const char* rewritten;
  };
  const Case cases[] = {
      {"", ""},
      {"export KIV=\"/a/kiv\"\nexport LIVE=\"/a/kiv live\"\n", "export KIV=\"/n\"\nexport LIVE=\"/n live\"\n"},
      {"export KIV=\"/a\"\r\nexport KIV_SESSION_ID=\"s\"\r\nexport KIV=\"/b\"\r\nexport OTHER=1",
       "export KIV=\"/n\"\nexport KIV_SESSION_ID=\"s\"\nexport KIV=\"/n\"\nexport OTHER=1\n"},
      {" export KIV=\"/a\"\nexport KIV=broken\nexport LIVEX=1\n",
       " export KIV=\"/a\"\nexport KIV=\"/n\"\nexport LIVEX=1\n"},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_program_lines(c.text, "/n"), c.rewritten) << c.text;
}

// Gives 0 when stat fails; equal inodes before and after a run show a file was left in place, not
// written anew.
std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A plugin folder of version folders, the program running from 1.11.24.
class TrampolineTest : public testing::HookTest {
 protected:
  testing::TempDir cache;
  fs::path plugin = cache.path() / "qor";
  fs::path running = plugin / "1.11.24" / "kiv";
  fs::path newest = plugin / "1.12.0" / "kiv";
  fs::path env_target = cache.path() / "real-env";

  TrampolineTest() {
    fs::create_directories(running.parent_path());
    fs::copy_file(testing::kiv_binary(), running);
    fs::create_directories(newest.parent_path());
    fs::copy_file(testing::kiv_binary(), newest);
    // Setting the newer program a day back lets the copy's time be told apart from the time of
    // copying.
    fs::last_write_time(newest, fs::last_write_time(newest) - std::chrono::hours(24));
    write_file(plugin / "1.12.0" / "hooks" / "hooks.json", R"({"hooks":{"Stop":[]}})");
    for (const char* other : {"1.11.30", "2.0", "1.13.0-beta", "1.9.99"})
      write_file(plugin / other / "kiv", "older, or no version");
    write_file(plugin / "1.13.0" / "kiv", "being removed");
    write_file(plugin / "1.13.0" / ".orphaned_at", "1");
    fs::create_directories(plugin / "1.14.0");  // no program file
    write_file(plugin / "notes.txt", "");
    // The environment file is a link the trampoline rewrites behind.
    write_file(env_target, "export OTHER=\"1\"\r\nexport KIV=\"/old/kiv\"\r\nexport LIVE=\"/old/kiv live\"\r\n");
    // The rewrite must follow the link: the first test checks env_file is still a link and that
    // env_target holds the new text.
    fs::create_symlink(env_target, env_file);
  }

  testing::RunResult start() const {
    platform::ChildSpec spec = home.spec({"plugin-session-start"},
                                         {.stdin_data = testing::hook_json("s-1", "SessionStart", R"("source":"resume")"),
                                          .env = {{"CLAUDE_ENV_FILE", env_file.string()}},
                                          .cwd = cwd});
    spec.program = running.string();
    auto result = platform::run_child(spec);
    // A failed spawn gives a default result, so the expectations fail instead of reading an empty
    // optional.
    if (!result) return {};
    return {result->exit_code, result->out, result->err, result->timed_out};
  }
};

TEST_F(TrampolineTest, MovesToTheNewestUsableVersionAndCopiesItOnce) {
  const std::string next = newest.string();
  testing::RunResult r = start();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "[kiv] version trampoline: upgrading from 1.11.24 to 1.12.0\n[kiv] synced settings.json env: KIV=" +
                       next + " LIVE=" + next + " live\n");
  EXPECT_TRUE(fs::is_symlink(env_file));
  // The old CRLF lines are rewritten to LF with the new path, and a fresh KIV, LIVE and
  // KIV_SESSION_ID block is appended after them.
  EXPECT_EQ(read_file(env_target), "export OTHER=\"1\"\nexport KIV=\"" + next + "\"\nexport LIVE=\"" + next +
                                       " live\"\nexport KIV=\"" + next + "\"\nexport LIVE=\"" + next +
                                       " live\"\nexport KIV_SESSION_ID=\"s-1\"\n");
  EXPECT_EQ(read_file(settings), "{\n  \"env\": {\n    \"KIV\": \"" + next + "\",\n    \"LIVE\": \"" + next +
                                     " live\"\n  }\n}");
  // The running program's folder now holds the newer program, executable,
  // with its time, and its hook registration.
  EXPECT_EQ(fs::file_size(running), fs::file_size(newest));
  EXPECT_EQ(fs::last_write_time(running), fs::last_write_time(newest));
  EXPECT_EQ(fs::status(running).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_file(plugin / "1.11.24" / "hooks" / "hooks.json"), R"({"hooks":{"Stop":[]}})");

  const std::uint64_t program_inode = inode_of(running);
  const std::uint64_t hooks_inode = inode_of(plugin / "1.11.24" / "hooks" / "hooks.json");
  // A second start still reports the upgrade but prints no sync line, and both copied files keep
  // their inodes.
  testing::RunResult again = start();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "[kiv] version trampoline: upgrading from 1.11.24 to 1.12.0\n");
  EXPECT_EQ(inode_of(running), program_inode);  // nothing copied
  EXPECT_EQ(inode_of(plugin / "1.11.24" / "hooks" / "hooks.json"), hooks_inode);
}

TEST_F(TrampolineTest, WithoutAnEnvironmentFileTheCopiesStillHappen) {
  fs::remove(env_file);
  platform::ChildSpec spec = home.spec({"plugin-session-start"}, {.stdin_data = "{}", .cwd = cwd});
  spec.program = running.string();
  auto r = platform::run_child(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "[kiv] version trampoline: upgrading from 1.11.24 to 1.12.0\n");
  EXPECT_EQ(fs::last_write_time(running), fs::last_write_time(newest));
  EXPECT_TRUE(fs::exists(plugin / "1.11.24" / "hooks" / "hooks.json"));
}

TEST_F(TrampolineTest, NoNewerVersionChangesNothing) {
  fs::remove_all(plugin / "1.12.0");
  fs::remove_all(plugin / "1.11.30");
  const std::string before = read_file(env_target);
  testing::RunResult r = start();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("trampoline"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(plugin / "1.11.24" / "hooks"));
  // Only a prefix the length of the old text is compared, so lines the start may append are
  // allowed while the existing ones must not change.
  EXPECT_EQ(read_file(env_target).substr(0, before.size()), before);
}

}  // namespace
}  // namespace kiv
