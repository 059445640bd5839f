/*
 * Tests how a newer program file to hand over to is found. extract_install_path reads the install
 * folder from a parsed installed-plugins document. handoff_available finds that document through
 * CLAUDE_CONFIG_DIR or HOME/.claude, then checks that the listed folder holds a separate file with
 * the running program's name. handoff_target_for weighs a listed folder against the running
 * program's own version and its marketplace siblings. The HandoffAvailableTest fixture sets
 * CLAUDE_CONFIG_DIR to a temporary folder for each test, and list_install_path writes a list with
 * one record. Each test then only chooses the install folder and what lies in it.
 */
#include "registry/handoff_target.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/package_version.hpp"
#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Only the first element of the exact, case-sensitive "qor@lindmar" array counts, and the
// top-level "version" is not checked. Any wrong shape gives nullopt: plugins not an object, an
// entry not an array, an empty array, or a first element that is null or lacks a string
// installPath. A null first element does not fall through to the second.
TEST(ExtractInstallPathTest, Cases) {
  struct Row {
    const char* doc;
    std::optional<std::string> path;
  };
  const Row rows[] = {
      {R"({"version":2,"plugins":{"qor@lindmar":[{"installPath":"/c/qor/1.11.24","version":"1.11.24"}]}})",
       "/c/qor/1.11.24"},
      {R"({"plugins":{"qor@lindmar":[{"installPath":"/first"},{"installPath":"/second"}]}})", "/first"},
      {R"({"version":99,"plugins":{"qor@lindmar":[{"installPath":"C:\\p\\qor"}]}})", "C:\\p\\qor"},
      {R"({"version":2,"plugins":{"other@lindmar":[{"installPath":"/o"}]}})", std::nullopt},
      {R"({"plugins":"not an object"})", std::nullopt},
      {R"({"plugins":{"qor@lindmar":[]}})", std::nullopt},
      {R"({"plugins":{"qor@lindmar":[{"version":"1"}]}})", std::nullopt},
      {R"({"plugins":{"qor@lindmar":[{"installPath":42}]}})", std::nullopt},
      {R"({"plugins":{"qor@lindmar":[null,{"installPath":"/second"}]}})", std::nullopt},
      {R"({"plugins":{"qor@lindmar":{"installPath":"/not/array"}}})", std::nullopt},
      {R"({"plugins":{"QOR@lindmar":[{"installPath":"/case"}]}})", std::nullopt},
      {R"({"version":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Row& row : rows) {
    auto doc = json::parse(row.doc);
    // Every row must parse, so a nullopt result comes from the extraction and not from a bad
    // literal.
    ASSERT_TRUE(doc) << row.doc;
    EXPECT_EQ(extract_install_path(*doc), row.path) << row.doc;
  }
}

// Files compare by identity, not content: "kiv" and "other" both hold "x" yet differ. A "."
// segment or a symlink still reaches the same file.
TEST(IsSameFileTest, Cases) {
  TempDir dir;
  const fs::path file = dir.path() / "kiv";
  const fs::path other = dir.path() / "other";
  write_file(file, "x");
  write_file(other, "x");
  fs::create_symlink(file, dir.path() / "link");
  const fs::path missing = dir.path() / "missing";

  // Two equal missing paths count as the same file; two different missing paths do not, and
  // neither does a missing path against an existing one.
  EXPECT_TRUE(is_same_file(missing, missing));
  EXPECT_FALSE(is_same_file(missing, dir.path() / "missing2"));
  EXPECT_TRUE(is_same_file(file, dir.path() / "." / "kiv"));
  EXPECT_TRUE(is_same_file(dir.path() / "link", file));
  EXPECT_FALSE(is_same_file(file, other));
  EXPECT_FALSE(is_same_file(file, missing));
}

// Keys must match exactly: no case folding and no prefix match.
TEST(EnvKeyEqTest, NamesAreCaseSensitiveHere) {
  EXPECT_TRUE(env_key_eq(WRAPPER_HANDOFF_ENV, "QOR_WRAPPER_HANDOFF"));
  EXPECT_FALSE(env_key_eq(WRAPPER_HANDOFF_ENV, "qor_wrapper_handoff"));
  EXPECT_FALSE(env_key_eq("QOR_WRAPPER_HANDOFF", "QOR_WRAPPER_HANDOFF_X"));
}

// A Claude configuration folder with an installed-plugins list, and install
// folders beside it.
class HandoffAvailableTest : public ::testing::Test {
 protected:
  // The test binary's own path. Install folders are given a file of this name, because the lookup
  // searches by the running program's file name.
  fs::path self() const { return testing::self_executable(); }

  // Writes a list holding one "qor@lindmar" record and replaces any earlier list. config_ is read
  // at each call, so a test that reassigns config_ first writes the list to the new folder.
  void list_install_path(const std::string& install_path) {
    nlohmann::json record = {{"installPath", install_path}, {"version", "9.9.9"}};
    nlohmann::json doc = {{"version", 2}, {"plugins", {{"qor@lindmar", nlohmann::json::array({record})}}}};
    write_file(config_ / "plugins" / "installed_plugins.json", doc.dump());
  }
  // An install folder holding a program file of the running program's name.
  fs::path newer_install() {
    // A folder named by the version 9.9.9 under cache/qor, so handoff_target_for treats it as a
    // listed version.
    fs::path folder = dir_.path() / "cache" / "qor" / "9.9.9";
    write_file(folder / self().filename(), "#!/bin/sh\n");
    return folder;
  }

  // dir_ must be declared first, because config_ and config_env_ are initialised from it in
  // declaration order.
  TempDir dir_;
  fs::path config_ = dir_.path() / "claude-config";
  ScopedEnv config_env_{"CLAUDE_CONFIG_DIR", config_.string()};
};

// The result is the listed folder joined with the running program's file name.
TEST_F(HandoffAvailableTest, GivesTheNewerProgramFile) {
  fs::path folder = newer_install();
  list_install_path(folder.string());
  EXPECT_EQ(handoff_available(), folder / self().filename());
}

// With CLAUDE_CONFIG_DIR unset, the list is looked for under HOME/.claude. config_ is moved there
// before newer_install and list_install_path write to it.
TEST_F(HandoffAvailableTest, FallsBackToTheHomeClaudeFolder) {
  ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
  ScopedEnv home("HOME", dir_.path().string());
  config_ = dir_.path() / ".claude";
  fs::path folder = newer_install();
  list_install_path(folder.string());
  EXPECT_EQ(handoff_available(), folder / self().filename());

  // With HOME unset as well, no list can be found at all.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(handoff_available(), std::nullopt);
}

// Three unusable lists: none at all, truncated JSON, and a list without the qor@lindmar key.
TEST_F(HandoffAvailableTest, NoneWithoutAUsableList) {
  EXPECT_EQ(handoff_available(), std::nullopt) << "no list";
  write_file(config_ / "plugins" / "installed_plugins.json", "{\"version\":2,");
  EXPECT_EQ(handoff_available(), std::nullopt) << "malformed";
  write_file(config_ / "plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"other@x":[{"installPath":"/tmp"}]}})");
  EXPECT_EQ(handoff_available(), std::nullopt) << "other plugin only";
}

// Only a file that is not the running program counts. These all give nullopt: no file, a folder
// with that name, the program's own folder, and a symlink to the program.
TEST_F(HandoffAvailableTest, NoneWithoutAnotherProgramFile) {
  fs::path empty = dir_.path() / "cache" / "qor" / "empty";
  fs::create_directories(empty);
  list_install_path(empty.string());
  EXPECT_EQ(handoff_available(), std::nullopt) << "no program file";

  fs::create_directories(empty / self().filename());
  EXPECT_EQ(handoff_available(), std::nullopt) << "a folder of that name";

  list_install_path(self().parent_path().string());
  EXPECT_EQ(handoff_available(), std::nullopt) << "the running program itself";

  fs::path linked = dir_.path() / "cache" / "qor" / "linked";
  fs::create_directories(linked);
  fs::create_symlink(self(), linked / self().filename());
  list_install_path(linked.string());
  EXPECT_EQ(handoff_available(), std::nullopt) << "a link to the running program";
}

TEST_F(HandoffAvailableTest, NoneForACopyOfTheRunningVersion) {
  // A plugin from a marketplace folder runs in place; the cache's copy of the
  // same version is another file, but no newer program.
  fs::path same = dir_.path() / "cache" / "qor" / std::string(package_version());
  write_file(same / self().filename(), "#!/bin/sh\n");
  list_install_path(same.string());
  EXPECT_EQ(handoff_available(), std::nullopt);
}

// A plugin run in place from a marketplace folder: the listed version's
// folder beside the running program's is taken over Claude Code's copy.
TEST(HandoffTargetForTest, PrefersTheListedVersionBesideTheRunningProgram) {
  // The running program sits in a version folder under marketplace/qor, so a sibling version
  // folder there can be preferred.
  TempDir dir;
  const fs::path marketplace = dir.path() / "marketplace" / "qor";
  const fs::path cache = dir.path() / "cache" / "qor";
  const fs::path self = marketplace / "9.0.0" / "kiv";
  write_file(self, "old");
  write_file(cache / "9.0.1" / "kiv", "new copy");
  // These expectations assume package_version() is above 0.9.9 and below 9.0.1.
  EXPECT_EQ(handoff_target_for(self, cache / "9.0.1"), cache / "9.0.1" / "kiv") << "only the copy";
  write_file(marketplace / "9.0.1" / "kiv", "new");
  // Once marketplace/qor/9.0.1/kiv exists, it wins over the listed cache folder of the same
  // version.
  EXPECT_EQ(handoff_target_for(self, cache / "9.0.1"), marketplace / "9.0.1" / "kiv");
  // The running program's own version is no newer program, wherever it
  // lies, and an older one would undo an upgrade.
  write_file(cache / std::string(package_version()) / "kiv", "same version");
  EXPECT_EQ(handoff_target_for(self, cache / std::string(package_version())), std::nullopt);
  write_file(cache / "0.9.9" / "kiv", "older");
  EXPECT_EQ(handoff_target_for(self, cache / "0.9.9"), std::nullopt) << "older";
  // A folder not named by a version is taken as it comes.
  write_file(cache / "main" / "kiv", "unversioned");
  // A folder whose name is not a version is compared by file only.
  EXPECT_EQ(handoff_target_for(self, cache / "main"), cache / "main" / "kiv");
  EXPECT_EQ(handoff_target_for(self, cache / "9.9.8"), std::nullopt) << "nothing there";
  // A relative install folder is refused even though the same folder exists relative to the test's
  // base folder.
  EXPECT_EQ(handoff_target_for(self, fs::path("cache/qor/9.0.1")), std::nullopt) << "relative";
  // A target that is the running program itself gives nullopt.
  EXPECT_EQ(handoff_target_for(marketplace / "9.0.1" / "kiv", marketplace / "9.0.1"), std::nullopt) << "itself";
}

TEST_F(HandoffAvailableTest, NoneForARelativeInstallPath) {
  // A relative path would be looked up in whatever folder the caller runs in.
  fs::path folder = newer_install();
  list_install_path(fs::relative(folder, dir_.path()).string());
  // The working folder is changed so that the relative path would resolve if it were accepted. It
  // is restored before the check, so a failure does not leave later tests in the wrong folder.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto target = handoff_available();
  fs::current_path(old_cwd);
  EXPECT_EQ(target, std::nullopt);
  // An empty installPath gives nullopt as well.
  list_install_path("");
  EXPECT_EQ(handoff_available(), std::nullopt);
}

// Deletes the running program's own file, then looks for a handoff and prints the target or
// "none". It exits 3 when the delete fails, which the test reads as a failure. It must run from a
// copy, or it would delete the test binary.
KIV_TEST_PROBE("handoff-after-removal") {
  std::error_code ec;
  fs::remove(testing::self_executable(), ec);
  if (ec) return 3;
  auto target = handoff_available();
  std::printf("%s\n", target ? target->c_str() : "none");
  return 0;
}

TEST_F(HandoffAvailableTest, AProgramFileRemovedWhileRunningStillHandsOver) {
  // A plugin update may delete the old version's folder under a running
  // wrapper; the system then reports the running file with a mark.
  fs::path old_copy = dir_.path() / "old" / self().filename();
  fs::create_directories(old_copy.parent_path());
  fs::copy_file(self(), old_copy);
  fs::path folder = newer_install();
  list_install_path(folder.string());
  // The child is given CLAUDE_CONFIG_DIR so it reads the fixture's list.
  auto run = platform::run_child({.program = old_copy.string(),
                                  .args = testing::probe_args("handoff-after-removal"),
                                  .env = {{"CLAUDE_CONFIG_DIR", config_.string()}}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out, (folder / self().filename()).string() + "\n");
}

}  // namespace
}  // namespace kiv
