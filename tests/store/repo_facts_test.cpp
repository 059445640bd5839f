// The current stamp and its counts are git's own, whether read from the
// files, from the facts kept from an earlier run, or from git; once kept, a
// second look starts no git at all.

#include "store/repo_facts.hpp"

#include <gmock/gmock.h>

#include "base/json.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_ok;
using testing::read_file;
using testing::write_file;

TEST(KeptFactsTest, ATextIsReadFromAnObjectOfTextsAndTheNewestAreKept) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "facts.json";
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"an object of texts", R"({"a":"1","b":"2"})", "1"},
      {"a key written twice", R"({"a":"1","b":"2","a":"3"})", "3"},
      {"a number", R"({"a":1})", std::nullopt},
      {"no object", R"(["a","1"])", std::nullopt},
      {"no JSON", R"({"a":"1")", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(file, c.text);
    KeptFacts kept(file);
    EXPECT_EQ(kept.get("a"), c.kept) << c.name;
  }

  fs::remove(file);
  {
    KeptFacts kept(file);
    for (std::size_t i = 0; i < MAX_KEPT_FACTS + 6; ++i) kept.put("k" + std::to_string(i), std::to_string(i));
    kept.save();
  }
  KeptFacts again(file);
  EXPECT_EQ(again.get("k5"), std::nullopt);
  EXPECT_EQ(again.get("k6"), "6");
  EXPECT_EQ(again.get("k" + std::to_string(MAX_KEPT_FACTS + 5)), std::to_string(MAX_KEPT_FACTS + 5));
}

class RepoFactsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    testing::make_bare_repo(origin_);
    git_ok(repo_, {"remote", "add", "origin", origin_.string()});
    git_ok(repo_, {"push", "-q", "-u", "origin", "main"});
  }

  void commit(const fs::path& at, const std::string& subject) {
    write_file(at / (subject + ".txt"), subject);
    git_ok(at, {"add", "."});
    git_ok(at, {"commit", "-q", "-m", subject});
  }

  // What git itself gives for the current folder.
  static CurrentStamp by_git(const std::optional<std::string>& since) {
    return {stamp(), since ? commits_since(*since) : std::nullopt, commits_unpulled()};
  }

  static void expect_same(const CurrentStamp& got, const CurrentStamp& want, const std::string& name) {
    EXPECT_EQ(got.stamp, want.stamp) << name;
    EXPECT_EQ(got.commits_since, want.commits_since) << name;
    EXPECT_EQ(got.commits_unpulled, want.commits_unpulled) << name;
  }

  fs::path repo_ = dir_.path() / "proj";
  fs::path origin_ = dir_.path() / "origin.git";
  fs::path fake_git_ = dir_.path() / "fake-git";
  fs::path git_calls_ = dir_.path() / "git-calls";
};

TEST_F(RepoFactsTest, EveryStateGivesGitsAnswerAndTheSecondLookNoGit) {
  const std::string first = git_ok(repo_, {"rev-parse", "HEAD"});
  const fs::path clone = dir_.path() / "clone";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path folder;
    std::optional<std::string> since;
    bool kept = true;  // the second look needs no git
  };
  const Case cases[] = {
      {"in step with the upstream, stored head current", [] {}, repo_, first},
      {"ahead of the upstream, stored head behind", [&] { commit(repo_, "ahead"); }, repo_, first},
      {"behind the upstream",
       [&] {
         git_ok(dir_.path(), {"clone", "-q", origin_.string(), clone.string()});
         commit(clone, "elsewhere");
         git_ok(clone, {"push", "-q"});
         git_ok(repo_, {"fetch", "-q"});
       },
       repo_, std::nullopt},
      {"no upstream", [&] { git_ok(repo_, {"checkout", "-q", "-b", "topic"}); }, repo_, first},
      {"detached", [&] { git_ok(repo_, {"checkout", "-q", "--detach"}); }, repo_, first},
      // git fails: nothing is kept, a later fetch may bring the commit.
      {"a stored head that is no commit", [] {}, repo_, std::string(40, 'a'), false},
      // The walk up may cross into another file system, where git decides.
      {"outside any repository", [] {}, dir_.path(), first, false},
  };
  for (const Case& c : cases) {
    c.make();
    testing::ScopedCwd in(c.folder);
    const CurrentStamp want = by_git(c.since);
    expect_same(current_stamp(c.since), want, c.name);
    // Now the kept facts and the files answer alone.
    {
      testing::FakeGit recording(fake_git_, "echo \"$*\" >> '" + git_calls_.string() + "'\nexit 1", true);
      expect_same(current_stamp(c.since), want, std::string(c.name) + " (again)");
    }
    if (c.kept) {
      EXPECT_FALSE(fs::exists(git_calls_)) << c.name << ": " << read_file(git_calls_);
    }
    fs::remove(git_calls_);
  }
}

TEST_F(RepoFactsTest, AMovedHeadAsksGitOnlyForWhatItHasNotSeen) {
  testing::ScopedCwd in(repo_);
  const std::string first = git_ok(repo_, {"rev-parse", "HEAD"});
  (void)current_stamp(first);
  commit(repo_, "moved on");
  const CurrentStamp want = by_git(first);
  // git answers through a recorder: the new head's subject and its two
  // counts; the head, the branch and the upstream come from the files.
  testing::RecordingGit git(dir_.path() / "recording");
  expect_same(current_stamp(first), want, "moved");
  const std::string calls = git.calls();
  EXPECT_EQ(testing::count_of(calls, "\n"), 3u) << calls;
  EXPECT_THAT(calls, ::testing::HasSubstr("log -1 --pretty=%s " + *want.stamp.head_sha));
  EXPECT_THAT(calls, ::testing::HasSubstr("rev-list --count " + first + ".." + *want.stamp.head_sha));
  EXPECT_THAT(calls, ::testing::HasSubstr("rev-list --count " + *want.stamp.head_sha + ".." + first));
  // Seen once, kept: the same look again asks git nothing.
  git.forget();
  expect_same(current_stamp(first), want, "moved, again");
  EXPECT_EQ(git.calls(), "");
}

TEST_F(RepoFactsTest, AGraftedHistoryIsNeverKept) {
  testing::ScopedCwd in(repo_);
  const std::string first = git_ok(repo_, {"rev-parse", "HEAD"});
  commit(repo_, "second");
  commit(repo_, "third");
  git_ok(repo_, {"replace", "--graft", "HEAD", first});
  const CurrentStamp want = by_git(first);
  EXPECT_EQ(want.commits_since, 1u);  // the replacement hides "second"
  expect_same(current_stamp(first), want, "grafted");
  git_ok(repo_, {"replace", "-d", git_ok(repo_, {"rev-parse", "HEAD"})});
  expect_same(current_stamp(first), by_git(first), "graft removed");
}

// A cache file nested past the JSON bound (800 KB, under the size a record
// may have) is no cache: the facts come from git and are kept anew.
TEST_F(RepoFactsTest, ACacheNestedPastTheBoundIsIgnoredAndKeptAnew) {
  testing::ScopedCwd in(repo_);
  const fs::path cache = status_dir().value() / ".repo-facts.json";
  write_file(cache, std::string(400000, '[') + std::string(400000, ']'));
  const std::string first = git_ok(repo_, {"rev-parse", "HEAD"});
  expect_same(current_stamp(first), by_git(first), "deep cache");
  EXPECT_TRUE(json::parse(read_file(cache)).value_or(json::Json()).is_object());
}

}  // namespace
}  // namespace kiv
