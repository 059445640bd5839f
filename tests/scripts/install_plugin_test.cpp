// cmake/install_plugin.cmake lays the Claude Code plugin into a marketplace
// folder at `cmake --install`. These run it as the install does, on a small
// stand-in program, into a throwaway prefix.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "support/harness.hpp"

namespace kiv {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh TempDir, and prefix_ lies inside it, so every install lands in a tree
// that is removed with the fixture.
class InstallPluginTest : public ::testing::Test {
 protected:
  // Installs `program_text` as the plugin at `version`.
  platform::ChildResult install(std::string_view version, std::string_view program_text) {
    // The program file's contents are the given text, so a test can tell which install a file came
    // from by reading it back.
    const fs::path program = dir_.path() / "build" / "kiv";
    write_file(program, program_text);
    // Runs the install script in cmake's script mode (-P) with the prefix, program, version,
    // source folder and marketplace folder passed as definitions.
    auto result = platform::run_child(platform::ChildSpec{
        .program = "cmake",
        .args = {"-DCMAKE_INSTALL_PREFIX=" + prefix_.string(), "-DKIV_PLUGIN_PROGRAM=" + program.string(),
                 "-DKIV_PLUGIN_VERSION=" + std::string(version), "-DKIV_PLUGIN_SOURCE=" KIV_SOURCE_DIR,
                 "-DKIV_PLUGIN_STRIP=", "-DKIV_MARKETPLACE_DIR=share/kiv/marketplace", "-P",
                 KIV_SOURCE_DIR "/cmake/install_plugin.cmake"},
        .timeout = 120s});
    // Only a failed start throws; a nonzero exit is returned so tests can check exit_code and err
    // themselves.
    if (!result) throw std::runtime_error("cmake did not run");
    return *result;
  }
  // Must match the KIV_MARKETPLACE_DIR passed in install, taken relative to the prefix.
  fs::path marketplace() const { return prefix_ / "share" / "kiv" / "marketplace"; }
  // nlohmann::json::parse throws if the text is not valid JSON, which fails the test.
  nlohmann::json listed() const {
    return nlohmann::json::parse(read_file(marketplace() / ".claude-plugin" / "marketplace.json"));
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before prefix_ is built from it.
  fs::path prefix_ = dir_.path() / "prefix";
};

// `cmake --install` of the build records in its manifest every file it
// writes, the plugin's among them, and nothing else; staged under DESTDIR,
// each under its place in the prefix, as cmake records its own.
TEST_F(InstallPluginTest, TheInstallManifestListsEveryFileTheInstallWrites) {
  const fs::path build = fs::path(KIV_BINARY).parent_path();
  const fs::path manifest = build / "install_manifest.txt";
  // Runs twice: once writing in place, with root "/", and once staged, with root the DESTDIR
  // folder.
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "under DESTDIR" : "in place");
    const fs::path destdir = dir_.path() / "stage";
    const fs::path root = staged ? destdir : fs::path("/");
    std::error_code ec;
    // Clears the previous run's manifest and stage so the comparison sees only this run; the
    // error_code overloads let a missing path pass.
    fs::remove(manifest, ec);
    fs::remove_all(destdir, ec);
    auto result = platform::run_child({.program = "cmake",
                                       .args = {"--install", build.string(), "--prefix", prefix_.string()},
                                       .env = {{"DESTDIR", staged ? destdir.string() : ""}},
                                       .timeout = 120s});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->exit_code, 0) << result->out << result->err;
    std::set<std::string> recorded, written;
    std::istringstream lines(read_file(manifest));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) recorded.insert(line);
    // With prefix /t/prefix staged, files lie under stage/t/prefix; each is made relative to root
    // and rejoined to "/", giving /t/prefix/..., the form in which the manifest records it.
    for (const auto& entry : fs::recursive_directory_iterator(root / prefix_.relative_path()))
      if (entry.is_regular_file()) written.insert((fs::path("/") / entry.path().lexically_relative(root)).string());
    EXPECT_EQ(recorded, written);
    // Rules out the two sets matching only because both are empty or nearly so.
    EXPECT_GE(written.size(), 5u);
    fs::remove(manifest, ec);
  }
}

TEST_F(InstallPluginTest, LaysOutAVersionFolderThatTheMarketplaceNames) {
  ASSERT_EQ(install("1.2.3", "program 1.2.3").exit_code, 0);
  const fs::path folder = marketplace() / "qor" / "1.2.3";
  EXPECT_EQ(read_file(folder / "kiv"), "program 1.2.3");
  // Checks that the owner execute bit survived the install.
  EXPECT_NE(fs::status(folder / "kiv").permissions() & fs::perms::owner_exec, fs::perms::none);
  for (const char* file : {"hooks/hooks.json", "CHANGELOG.md", "commands/send.md", "commands/live.md"})
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  const auto manifest = nlohmann::json::parse(read_file(folder / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(manifest.value("name", ""), "qor");
  EXPECT_EQ(manifest.value("version", ""), "1.2.3");

  const nlohmann::json listing = listed();
  EXPECT_EQ(listing.value("name", ""), "lindmar");
  ASSERT_EQ(listing["plugins"].size(), 1u);
  EXPECT_EQ(listing["plugins"][0].value("name", ""), "qor");
  // The source is relative to the marketplace folder and names the version folder.
  EXPECT_EQ(listing["plugins"][0].value("source", ""), "./qor/1.2.3");
  EXPECT_EQ(listing["plugins"][0].value("version", ""), "1.2.3");
}

TEST_F(InstallPluginTest, VersionsStaySideBySideAndTheNewestIsNamed) {
  // The newer version goes in first; as text "1.9.9" sorts after "1.10.0", so the listing keeping
  // 1.10.0 shows versions are compared number by number.
  ASSERT_EQ(install("1.10.0", "ten").exit_code, 0);
  // An older build installed later: by number 1.9.9 is older than 1.10.0.
  ASSERT_EQ(install("1.9.9", "nine").exit_code, 0);
  EXPECT_EQ(listed()["plugins"][0].value("source", ""), "./qor/1.10.0");
  EXPECT_EQ(read_file(marketplace() / "qor" / "1.9.9" / "kiv"), "nine");
  EXPECT_EQ(read_file(marketplace() / "qor" / "1.10.0" / "kiv"), "ten");
  ASSERT_EQ(install("1.10.1", "ten one").exit_code, 0);
  EXPECT_EQ(listed()["plugins"][0].value("version", ""), "1.10.1");
}

TEST_F(InstallPluginTest, AReinstallLeavesTheRunningFileAlone) {
  ASSERT_EQ(install("1.2.3", "first build").exit_code, 0);
  const fs::path program = marketplace() / "qor" / "1.2.3" / "kiv";
  // A running program keeps its file: the new one is renamed into place, so
  // the old file's inode still holds what it held.
  std::ifstream running(program, std::ios::binary);
  // The stream was opened before this install, so it still reads the file that was replaced.
  ASSERT_EQ(install("1.2.3", "second build").exit_code, 0);
  EXPECT_EQ(read_file(program), "second build");
  const std::string kept{std::istreambuf_iterator<char>(running), {}};
  EXPECT_EQ(kept, "first build");
  // Nothing half-written is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(program.parent_path())) names.push_back(entry.path().filename());
  // UnorderedElementsAre fails on any extra entry, such as a leftover temporary file.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("kiv", "hooks", "commands", "CHANGELOG.md", ".claude-plugin"));
}

TEST_F(InstallPluginTest, WhatAnInstallCutShortLeftIsRemovedByTheNext) {
  const fs::path folder = marketplace() / "qor" / "1.2.3";
  // Leftovers named as an interrupted install would leave them are placed before any install runs.
  write_file(folder / ".kiv.installing-a1b2c3d4", "half a program");
  write_file(marketplace() / ".claude-plugin" / ".marketplace.json.installing-a1b2c3d4", "{");
  ASSERT_EQ(install("1.2.3", "whole").exit_code, 0);
  EXPECT_FALSE(fs::exists(folder / ".kiv.installing-a1b2c3d4"));
  EXPECT_FALSE(fs::exists(marketplace() / ".claude-plugin" / ".marketplace.json.installing-a1b2c3d4"));
  EXPECT_EQ(read_file(folder / "kiv"), "whole");
}

TEST_F(InstallPluginTest, RefusesAVersionThatIsNotThreeNumbers) {
  // The empty version is among those refused.
  for (const char* version : {"1.2", "1.2.3-beta", "v1.2.3", ""}) {
    const auto result = install(version, "x");
    EXPECT_NE(result.exit_code, 0) << version;
    EXPECT_THAT(result.err, HasSubstr("is not three numbers joined by dots")) << version;
    // The prefix is shared across iterations, so this also shows that no refused version, earlier
    // or current, wrote a plugin folder.
    EXPECT_FALSE(fs::exists(marketplace() / "qor")) << version;
  }
}

}  // namespace
}  // namespace kiv
