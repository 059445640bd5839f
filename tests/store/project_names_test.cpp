/*
 * Tests how project names come from a folder: the git root's folder name, the basename of the
 * origin remote's URL, and the guards that drop unsafe names and the tracked store. The derivation
 * that reads the process's own working folder runs in a child, where the test binary is started
 * again with the "repo-names" probe in the chosen folder under the KivHome environment, and its
 * printed lines are compared. The functions that take a path are called directly. Repositories are
 * made through a git helper with the same environment the child gets.
 */
#include <gmock/gmock.h>

#include "base/text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/project_names.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Prints each derived name on its own line and exits 0; names_in splits this output back into a
// list.
KIV_TEST_PROBE("repo-names") {
  for (const auto& n : derive_current_repo_names()) std::printf("%s\n", n.c_str());
  return 0;
}

// Prefixes "-C dir" so git acts on that folder whatever the test's working folder is, and runs it
// with the home's environment.
void git(const fs::path& dir, std::vector<std::string> args, const testing::KivHome& home) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  platform::ChildSpec spec{.program = "git", .args = full, .env = home.env()};
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run && run->exit_code == 0) << run->err;
}

TEST(ProjectNamesTest, ParseRemoteBasename) {
  struct Row {
    const char* url;
    std::optional<std::string> name;
  };
  // A trailing slash, an empty URL and a bare ".git" give no name; only one ".git" suffix is cut,
  // so "name.git.git" gives "name.git".
  const Row rows[] = {
      {"git@github.com:owner/webshop.git", "webshop"}, {"https://github.com/owner/webshop", "webshop"},
      {"https://github.com/owner/webshop.git", "webshop"}, {"host:webshop.git", "webshop"},
      {"", std::nullopt},                                {"https://github.com/owner/", std::nullopt},
      {".git", std::nullopt},                            {"https://h/o/name.git.git", "name.git"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_remote_basename(row.url), row.name) << row.url;
}

// env holds the guards returned by activate for the whole test, and is declared after home so that
// home exists when it is initialised; work lies under the home's root.
class ProjectNamesGitTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path work = home.root() / "work";

  // Runs the probe in a child whose working folder is cwd, so the derivation sees that folder as
  // its own.
  std::vector<std::string> names_in(const fs::path& cwd) {
    platform::ChildSpec spec{.program = testing::self_executable().string(),
                             .args = testing::probe_args("repo-names"),
                             .env = home.env(),
                             .cwd = cwd};
    auto run = platform::run_child(spec);
    std::vector<std::string> out;
    std::string line;
    // A name is pushed only at a newline, so text after the last newline is dropped; the probe
    // ends every name with one.
    for (char c : run->out) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
};

// From a subfolder the git root's name is found by walking up; a remote whose basename equals the
// root's name adds no second entry, while a different one is listed after it.
TEST_F(ProjectNamesGitTest, GitRootAndRemote) {
  fs::path repo = work / "webshop";
  fs::create_directories(repo / "src" / "sub");
  git(repo, {"init", "-q"}, home);
  EXPECT_EQ(git_root_basename(repo / "src" / "sub"), "webshop");
  EXPECT_EQ(project_name_from_cwd_path(repo / "src" / "sub"), "webshop");
  EXPECT_EQ(names_in(repo / "src"), (std::vector<std::string>{"webshop"}));
  git(repo, {"remote", "add", "origin", "git@example.invalid:me/webshop.git"}, home);
  EXPECT_EQ(names_in(repo), (std::vector<std::string>{"webshop"}));
  git(repo, {"remote", "set-url", "origin", "https://example.invalid/me/shop-api.git"}, home);
  EXPECT_EQ(names_in(repo / "src"), (std::vector<std::string>{"webshop", "shop-api"}));
  EXPECT_EQ(git_remote_basename(repo), "shop-api");
  EXPECT_EQ(git_remote_basename(work), std::nullopt);
}

TEST_F(ProjectNamesGitTest, ACallerInsideAnotherRepositorysHookStillAsksTheProject) {
  // Git sets GIT_DIR (and friends) for its hooks; a hook that runs kiv must
  // not have the project's remote read from the hook's repository instead.
  fs::path repo = work / "webshop";
  fs::path other = work / "other";
  fs::create_directories(repo);
  fs::create_directories(other);
  git(repo, {"init", "-q"}, home);
  git(repo, {"remote", "add", "origin", "https://example.invalid/me/shop-api.git"}, home);
  git(other, {"init", "-q"}, home);
  git(other, {"remote", "add", "origin", "https://example.invalid/me/elsewhere.git"}, home);
  // These are set in the test process, and both the direct call and the child are expected to read
  // the remote of repo, not of other.
  testing::ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  testing::ScopedEnv work_tree("GIT_WORK_TREE", other.string());
  EXPECT_EQ(git_remote_basename(repo), "shop-api");
  EXPECT_EQ(names_in(repo), (std::vector<std::string>{"webshop", "shop-api"}));
}

// A folder name with a space and a remote basename of ".." are both refused, so this repository
// gives no name at all.
TEST_F(ProjectNamesGitTest, UnsafeNamesNeverBecomeProjects) {
  fs::path spaced = work / "my project";
  fs::create_directories(spaced);
  git(spaced, {"init", "-q"}, home);
  git(spaced, {"remote", "add", "origin", "https://example.invalid/me/.."}, home);
  EXPECT_EQ(project_name_from_cwd_path(spaced), std::nullopt);
  EXPECT_TRUE(names_in(spaced).empty());

  // Not a repository: the folder's own name is used, and underscores and digits are accepted.
  fs::path plain = work / "notes_1";
  fs::create_directories(plain);
  EXPECT_EQ(project_name_from_cwd_path(plain), "notes_1");
  EXPECT_EQ(names_in(plain), (std::vector<std::string>{"notes_1"}));
  fs::create_directories(work / "has space");
  EXPECT_EQ(project_name_from_cwd_path(work / "has space"), std::nullopt);
  // A missing folder gives no name and is not created by the lookup.
  EXPECT_EQ(project_name_from_cwd_path(work / "missing"), std::nullopt);
  EXPECT_FALSE(fs::exists(work / "missing"));
}

// The store's folder is refused even with a .git inside, while a folder elsewhere with a .git is a
// project, so the exclusion goes by location; a sibling of the store is not inside it.
TEST_F(ProjectNamesGitTest, TrackedStoreIsNeverAProject) {
  fs::path tracked = psyche_dir().value();
  fs::create_directories(tracked / ".git");
  EXPECT_EQ(project_name_from_cwd_path(tracked), std::nullopt);
  EXPECT_TRUE(is_inside_psyche_dir(tracked / "agents" / "ada"));
  EXPECT_FALSE(is_inside_psyche_dir(tracked.parent_path() / "trackedx"));

  fs::path elsewhere = work / "tracked";
  fs::create_directories(elsewhere / ".git");
  EXPECT_EQ(project_name_from_cwd_path(elsewhere), "tracked");
}

TEST_F(ProjectNamesGitTest, SelfProjectFromItsRecordedCwd) {
  fs::path repo = work / "webshop";
  fs::create_directories(repo / ".git");
  // Builds an info record; tail adds fields before the closing brace.
  auto rec = [](const std::string& tail) {
    return R"({"kiv_id":"ada","started":"t","mode":"listen","pid":1,"session_id":"s","state":"live")" + tail + "}";
  };
  // No info file and then a record without "cwd" both give no name; only a recorded cwd gives one.
  EXPECT_EQ(resolve_self_project_name_via_info_cwd(testing::agent_id("ada")), std::nullopt);
  write_file(info_file(testing::id_name("ada")).value(), rec(""));
  EXPECT_EQ(resolve_self_project_name_via_info_cwd(testing::agent_id("ada")), std::nullopt);
  // Forward slashes keep the path free of backslashes, which would otherwise need escaping inside
  // the JSON string.
  write_file(info_file(testing::id_name("ada")).value(), rec(R"(,"cwd":")" + to_forward_slash(repo.string()) + R"(")"));
  EXPECT_EQ(resolve_self_project_name_via_info_cwd(testing::agent_id("ada")), "webshop");
}

}  // namespace
}  // namespace kiv
