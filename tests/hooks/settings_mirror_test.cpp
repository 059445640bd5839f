/*
 * Tests the settings mirror in two ways: compute_settings_update as a pure function over parsed
 * JSON, and the plugin-session-start hook run through the binary against a settings.json in a test
 * home. The pure cases show which documents get an update and which keys it keeps in place. The
 * hook cases check the pretty rewrite, and that a second run with equal values writes nothing.
 * They also check that a symlinked file is written at its target with its mode kept. Each file the
 * mirror refuses must keep its exact bytes and produce a single line on standard error, while the
 * hook still exits 0.
 */
#include "hooks/settings_mirror.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/hook_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// An empty expected string means no update. The first two cases already hold both values, so
// nothing is written even with another key order or an extra key; the last two cases are not
// objects. When an update comes, every key keeps its position. A missing KIV or LIVE is appended
// at the end of env: in the A, LIVE, B case, KIV lands after B. An env that is a string, null or
// array is replaced by a fresh object. A value that differs only in case ("x") or in type (1) is
// overwritten.
TEST(SettingsMirrorTest, TheUpdateKeepsEveryOtherKeyInItsPlace) {
  struct Case {
    const char* current;
    const char* updated;  // compact; empty for no update
  };
  const Case cases[] = {
      {R"({"env":{"KIV":"X","LIVE":"X live"}})", ""},
      {R"({"env":{"LIVE":"X live","A":"1","KIV":"X"}})", ""},
      {R"({"permissions":{"allow":["Bash"]},"env":{"KIV":"old","LIVE":"old live"},"model":"m"})",
       R"({"permissions":{"allow":["Bash"]},"env":{"KIV":"X","LIVE":"X live"},"model":"m"})"},
      {R"({"permissions":{"allow":[]}})", R"({"permissions":{"allow":[]},"env":{"KIV":"X","LIVE":"X live"}})"},
      {R"({"env":"oops","b":1})", R"({"env":{"KIV":"X","LIVE":"X live"},"b":1})"},
      {R"({"a":1,"env":null})", R"({"a":1,"env":{"KIV":"X","LIVE":"X live"}})"},
      {R"({"env":[1]})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {R"({"env":{"KIV":"X"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {R"({"env":{"A":"1","LIVE":"old","B":"2"}})", R"({"env":{"A":"1","LIVE":"X live","B":"2","KIV":"X"}})"},
      {R"({"env":{"KIV":"x","LIVE":"X live"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {R"({"env":{"KIV":1,"LIVE":"X live"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"[1,2,3]", ""},
      {R"("text")", ""},
  };
  for (const Case& c : cases) {
    // Every case passes "X" as the program and "X live" as the live value. A present update is
    // printed compact and an empty optional becomes the empty string, so both outcomes compare
    // against one column.
    auto updated = compute_settings_update(json::parse(c.current).value(), "X", "X live");
    EXPECT_EQ(updated ? json::dump_compact(*updated) : "", c.updated) << c.current;
  }
}

class MirrorHookTest : public testing::HookTest {
 protected:
  // Runs the SessionStart hook for a resumed session s-1, adding any extra environment entries,
  // and returns its exit code and captured output.
  testing::RunResult start(platform::EnvList env = {}) {
    return hook("plugin-session-start", testing::hook_json("s-1", "SessionStart", R"("source":"resume")"), env);
  }
  // This is the single line the hook writes to standard error after a write. Both values come from
  // program(), and LIVE has " live" appended, so the expected text follows wherever the harness
  // puts the binary.
  std::string synced() const {
    return "[kiv] synced settings.json env: KIV=" + program() + " LIVE=" + program() + " live\n";
  }
};

TEST_F(MirrorHookTest, RewritesPrettyInKeyOrder) {
  write_file(settings, R"x({"permissions":{"allow":["Bash(ls:*)"]},"env":{"A":"1","KIV":"/old"},"n":[1,-2,0.5]})x");
  testing::RunResult r = start();
  EXPECT_EQ(r.err, synced());
  // The rewrite uses a two-space indent, puts one array element on each line and keeps the keys in
  // their read order. It adds no trailing newline, and -2 and 0.5 come back as they were written.
  EXPECT_EQ(read_file(settings), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls:*)\"\n    ]\n  },\n"
                                 "  \"env\": {\n    \"A\": \"1\",\n    \"KIV\": \"" + program() + "\",\n    \"LIVE\": \"" +
                                     program() + " live\"\n  },\n  \"n\": [\n    1,\n    -2,\n    0.5\n  ]\n}");

  // Equal now: no write, no word.
  const auto written = fs::last_write_time(settings);
  // Moving the time an hour back lets the next check see whether a second run touched the file,
  // because a write would set the time to now.
  fs::last_write_time(settings, written - std::chrono::hours(1));
  testing::RunResult again = start();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(fs::last_write_time(settings), written - std::chrono::hours(1));
}

// The real file sits in another folder, with owner-only permissions and an env that is not an
// object, so the write must go through the link and keep the target's mode.
TEST_F(MirrorHookTest, ALinkedFileIsUpdatedBehindItsLinkWithItsMode) {
  const fs::path real = home.root() / "dotfiles" / "claude-settings.json";
  write_file(real, R"({"env":"oops"})");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(settings);
  fs::create_symlink(real, settings);
  testing::RunResult r = start();
  EXPECT_EQ(r.err, synced());
  // The link itself must survive: the write must not replace it with a regular file.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(json::dump_compact(json::parse(read_file(real)).value()),
            R"({"env":{"KIV":")" + program() + R"(","LIVE":")" + program() + R"( live"}})");
  // Only the real file should remain in the dotfiles folder, meaning any temporary file used for
  // the write was renamed over the target or removed.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(real.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left
}

// `{"d":` and an array nested `depth` deep.
std::string nested(std::size_t depth) { return "{\"d\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

// Within the nesting bound, a hundred arrays each nested sixty deep: its
// pretty form would be some sixty times its size.
std::string swelling() {
  // The outer object and outer array add two levels, so each 60-deep group reaches 62 levels,
  // under the bound of 64. The 100 groups are joined by commas.
  std::string text = "{\"d\":[";
  for (int i = 0; i < 100; ++i) text += (i ? "," : "") + std::string(60, '[') + std::string(60, ']');
  return text + "]}";
}

// Sizes follow from nested(d) being 6 + 2d bytes. nested(1000000) is 2,000,006 bytes, so the
// 1,048,576-byte limit is hit before the depth is looked at. nested(300000), at 600,006 bytes,
// passes the size check and fails on depth. nested(64) is the object plus 64 arrays, which makes
// 65 levels. The three number cases are texts such as 1.50, 1e3 and a 25-digit integer, which
// would not be written back as the same characters. A leading comment and a top-level array are
// both reported as malformed.
TEST_F(MirrorHookTest, FilesItCannotRewriteFaithfullyStayByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"nested 300,000 levels deep", nested(300000),
       "[kiv] settings.json sync: nested deeper than 64 levels, skipping\n"},
      {"nested 3,000 levels deep", nested(3000), "[kiv] settings.json sync: nested deeper than 64 levels, skipping\n"},
      // Valid JSON, one level past the bound the program reads to.
      {"nested 65 levels deep", nested(64), "[kiv] settings.json sync: nested deeper than 64 levels, skipping\n"},
      {"nested 10^6 levels deep", nested(1000000),
       "[kiv] settings.json sync: file larger than 1048576 bytes, skipping\n"},
      {"larger than a settings file is read to", "{\"pad\":\"" + std::string(2u << 20, 'x') + "\"}",
       "[kiv] settings.json sync: file larger than 1048576 bytes, skipping\n"},
      {"a rewrite many times its size", swelling(),
       "[kiv] settings.json sync: serialize failed: its rewrite would be more than 8 times its " +
           std::to_string(swelling().size()) + " bytes\n"},
      {"a decimal", "{\n  \"n\": 1.50,\n  \"env\": {}\n}\n", "[kiv] settings.json sync: numbers would change, skipping\n"},
      {"an exponent", R"({"n":1e3})", "[kiv] settings.json sync: numbers would change, skipping\n"},
      {"a long integer", R"({"n":1234567890123456789012345})",
       "[kiv] settings.json sync: numbers would change, skipping\n"},
      {"comments", "// mine\n{\"env\":{}}", "[kiv] settings.json sync: malformed JSON, skipping\n"},
      {"an array", "[1,2,3]", "[kiv] settings.json sync: malformed JSON, skipping\n"},
  };
  for (const Case& c : cases) {
    write_file(settings, c.text);
    testing::RunResult r = start();
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
    // Every refusal leaves the file exactly as written, and the exit code of 0 means a refusal
    // does not fail the session start.
    EXPECT_EQ(read_file(settings), c.text) << c.name;
  }
}

// What is not a file to read is said to be so, and stays as it is.
TEST_F(MirrorHookTest, ASettingsFileThatIsNoRegularFileIsNamedSoAndLeftAlone) {
  const std::string refused = "[kiv] settings.json sync: not a regular file, skipping\n";
  fs::remove(settings);
  // A named pipe stands in settings.json's place. Opening a FIFO for reading with no writer waits,
  // so the hook must return with the refusal rather than hang.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  EXPECT_EQ(start().err, refused);
  EXPECT_EQ(fs::status(settings).type(), fs::file_type::fifo);
  fs::remove(settings);
  fs::create_directory(settings);
  EXPECT_EQ(start().err, refused);
  EXPECT_TRUE(fs::is_directory(settings));
  // The directory stays empty, so nothing was written inside it either.
  EXPECT_TRUE(fs::is_empty(settings));
  fs::remove(settings);
  // A relative link to its own filename resolves back to itself, which makes a loop of one link.
  fs::create_symlink(settings.filename(), settings);
  EXPECT_EQ(start().err, "[kiv] settings.json sync: a loop of symbolic links, skipping\n");
  fs::remove(settings);
}

TEST_F(MirrorHookTest, NoHomeOrNoFileWritesNothing) {
  fs::remove(settings);
  EXPECT_EQ(start().err, "[kiv] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings));
  // An empty USERPROFILE counts as no home at all, and the message then names the missing home
  // rather than a missing file.
  EXPECT_EQ(start({{"USERPROFILE", ""}}).err, "[kiv] settings.json sync: no home dir\n");
  // USERPROFILE, when set, names the home.
  const fs::path profile = home.root() / "profile";
  write_file(profile / ".claude" / "settings.json", "{}");
  EXPECT_EQ(start({{"USERPROFILE", profile.string()}}).err, synced());
  // The write went only to the profile's .claude/settings.json; the fixture's own settings path is
  // still absent.
  EXPECT_FALSE(fs::exists(settings));
}

}  // namespace
}  // namespace kiv
