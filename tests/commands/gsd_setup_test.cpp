/*
 * Runs gsd-setup three times in a scratch home. In a fresh project it creates .planning, writes no
 * config.json, and reports the 60-second default. Given a config.json with
 * route_guard_window_secs, it reports that value with its source and leaves the file byte for byte
 * as it was. Where .planning is already a plain file, it exits with 1 and a "cannot create" error.
 */
#include "commands/gsd_setup.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(GsdSetupTest, MakesThePlanningFolderAndShowsTheSettingInForce) {
  testing::KivHome home;
  const fs::path project = home.root() / "project";
  fs::create_directories(project);
  const std::string folder_line = "planning folder: " + (project / ".planning").string() + "\n";

  auto r = home.run({"gsd-setup"}, {.cwd = project});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, folder_line + "route_guard_window_secs: 60 (default)\n");
  EXPECT_TRUE(fs::is_directory(project / ".planning"));
  EXPECT_FALSE(fs::exists(project / ".planning" / "config.json"));

  // The extra "mode" key must survive; only route_guard_window_secs is read and reported.
  testing::write_file(project / ".planning" / "config.json", R"({"route_guard_window_secs":120,"mode":"yolo"})");
  r = home.run({"gsd-setup"}, {.cwd = project});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, folder_line + "route_guard_window_secs: 120 (from .planning/config.json)\n");
  EXPECT_EQ(testing::read_file(project / ".planning" / "config.json"),
            R"({"route_guard_window_secs":120,"mode":"yolo"})");

  testing::write_file(home.root() / "blocked" / ".planning", "a file");
  r = home.run({"gsd-setup"}, {.cwd = home.root() / "blocked"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("kiv gsd-setup: cannot create"));
}

}  // namespace
}  // namespace kiv
