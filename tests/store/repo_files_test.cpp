// The repository read from its files gives git's own answers, or none: each
// shape of repository is asked both ways.

#include "store/repo_files.hpp"

#include <unistd.h>

#include <functional>
#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::git_ok;
using testing::ScopedEnv;
using testing::write_file;

// The input covers a byte-order mark, both comment marks, a CRLF ending, a quoted value with
// blanks, an escaped quote in a subsection, a key with no value and an escaped tab. Sections and
// keys come back lower-cased.
TEST(GitConfigTest, ReadsWhatGitReadsAndRefusesWhatItDoesNotFollow) {
  auto entries = parse_git_config(
      "\xEF\xBB\xBF# comment\n"
      "[Core]\n"
      "\tBare = false ; trailing comment\r\n"
      "[remote \"Origin\"]\n"
      "  url = \"/srv/a b.git\"  # quoted blanks stay\n"
      "  fetch=+refs/heads/*:refs/remotes/Origin/*\n"
      "[branch \"we\\\"ird\"]\n"
      "  merge = refs/heads/main\n"
      "  flag\n"
      "  spaced = one  two\\tthree\n");
  ASSERT_TRUE(entries);
  // The six entries are core.bare, origin's url and fetch, and the branch's merge, flag and
  // spaced. Comment lines yield no entries.
  ASSERT_EQ(entries->size(), 6u);
  const GitConfigEntry& bare = (*entries)[0];
  EXPECT_EQ(bare.section, "core");
  EXPECT_EQ(bare.subsection, std::nullopt);
  EXPECT_EQ(bare.key, "bare");
  EXPECT_EQ(bare.value, "false");
  EXPECT_EQ((*entries)[1].subsection, "Origin");  // subsections keep their case
  EXPECT_EQ((*entries)[1].value, "/srv/a b.git");
  EXPECT_EQ((*entries)[2].value, "+refs/heads/*:refs/remotes/Origin/*");
  EXPECT_EQ((*entries)[3].subsection, "we\"ird");
  EXPECT_EQ((*entries)[4].value, std::nullopt);  // a key alone
  EXPECT_EQ((*entries)[5].value, "one  two\tthree");

  // Each text holds one form the parser does not follow: a dotted section header, a backslash line
  // continuation, an unclosed quote, a key before any section, a key on the header line, an
  // unknown escape, an unclosed header, and a key starting with a digit. Any one of them voids the
  // whole parse rather than giving a partial list.
  for (const char* refused : {"[a.b]\nk = v\n", "[s]\nk = a \\\n b\n", "[s]\nk = \"open\n", "k = v\n",
                              "[s] k = v\n", "[s]\nk = \\q\n", "[s\n", "[s]\n1k = v\n"})
    EXPECT_EQ(parse_git_config(refused), std::nullopt) << refused;
}

class RepoFilesTest : public testing::StoreTest {
 protected:
  void SetUp() override { testing::make_work_repo(repo_); }

  void commit(const fs::path& at, const std::string& subject) {
    write_file(at / (subject + ".txt"), subject);
    git_ok(at, {"add", "."});
    git_ok(at, {"commit", "-q", "-m", subject});
  }

  // What the files say of `folder` equals what git says, when they say.
  void expect_as_git(const fs::path& folder, const std::string& name) {
    // Stops at the first lookup that is unsure or outside. top is compared with git's path made
    // canonical, so a symlinked temporary folder does not make the two differ.
    auto lookup = RepoFiles::look_up(folder);
    ASSERT_TRUE(lookup) << name;
    ASSERT_TRUE(lookup->inside) << name;
    RepoFiles& repo = *lookup->repo;
    EXPECT_EQ(repo.top(), fs::canonical(git_ok(folder, {"rev-parse", "--show-toplevel"}))) << name;
    auto head = repo.head();
    ASSERT_TRUE(head) << name;
    EXPECT_EQ(head->commit, git_ok(folder, {"rev-parse", "HEAD"})) << name;
    EXPECT_EQ(head->short_name, git_ok(folder, {"rev-parse", "--abbrev-ref", "HEAD"})) << name;
  }

  void append_global(const std::string& text) {
    // Reads the current file first, so each call appends to what earlier calls wrote.
    const fs::path global = home_.root() / "gitconfig";
    write_file(global, testing::read_file(global) + text);
  }

  fs::path repo_ = dir_.path() / "proj";
};

TEST_F(RepoFilesTest, EveryShapeFollowedGivesGitsAnswer) {
  // An identity included for some folders changes none of the answers.
  write_file(dir_.path() / "identity", "[user]\n\temail = work@example.invalid\n");
  // The global config gains an includeIf for the fixture folder and an include of a file that does
  // not exist. The reader must still settle HEAD past both.
  append_global("[includeIf \"gitdir:" + dir_.path().string() + "/\"]\n\tpath = " +
                (dir_.path() / "identity").string() + "\n[include]\n\tpath = missing-file\n");
  commit(repo_, "second");
  // The same repository changes step by step, so each later check also carries every earlier
  // change. Packing happens after the second commit, and detaching happens after the worktree is
  // added.
  expect_as_git(repo_, "loose references");
  fs::create_directories(repo_ / "src" / "deep");
  // A nested folder must resolve to the same top as the repository root.
  expect_as_git(repo_ / "src" / "deep", "a folder inside");
  git_ok(repo_, {"pack-refs", "--all"});
  expect_as_git(repo_, "packed references");
  git_ok(repo_, {"worktree", "add", "-q", "-b", "feature", (dir_.path() / "linked").string()});
  expect_as_git(dir_.path() / "linked", "a linked worktree");
  git_ok(repo_, {"checkout", "-q", "--detach"});
  expect_as_git(repo_, "a detached head");
}

TEST_F(RepoFilesTest, WhatTheFilesCannotSettleIsLeftToGit) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const fs::path fresh = dir_.path() / "fresh";
  const Case cases[] = {
      // git prints "heads/main": a tag of the same name makes "main" ambiguous.
      {"ambiguous branch name", [&] { git_ok(repo_, {"tag", "main"}); }},
      {"moved work tree", [&] { git_ok(repo_, {"config", "core.worktree", dir_.path().string()}); }},
      {"included configuration of the branches",
       [&] {
         // An included file sets a branch entry, and reading the repository's own file cannot see
         // it.
         write_file(dir_.path() / "branches", "[branch \"main\"]\n\tremote = origin\n");
         git_ok(repo_, {"config", "include.path", (dir_.path() / "branches").string()});
       }},
      {"unborn branch", [&] { git_ok(dir_.path(), {"init", "-q", "-b", "main", fresh.string()}); }},
  };
  for (const Case& c : cases) {
    // Both folders are removed and repo_ is remade each round, so one case's change does not leak
    // into the next.
    fs::remove_all(repo_);
    fs::remove_all(fresh);
    testing::make_work_repo(repo_);
    c.make();
    const fs::path folder = fs::exists(fresh) ? fresh : repo_;
    auto lookup = RepoFiles::look_up(folder);
    // Settled means three things hold: a lookup came back, it is inside, and HEAD was read. Any
    // one of them failing counts as leaving the case to git.
    const bool settled = lookup && lookup->inside && lookup->repo->head();
    EXPECT_FALSE(settled) << c.name;
  }
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir_.path().string());
  // With GIT_CEILING_DIRECTORIES set, the reader gives no lookup at all, even for a folder holding
  // .git.
  EXPECT_FALSE(RepoFiles::look_up(repo_).has_value());
}

TEST_F(RepoFilesTest, OutsideAnyRepositoryIsNeverInside) {
  testing::TempDir plain;
  auto lookup = RepoFiles::look_up(plain.path());
  // Unsure is allowed (the walk may meet another file system); inside is not.
  if (lookup) {
    EXPECT_FALSE(lookup->inside);
  }
  // git also fails here, which confirms the folder is outside any repository git finds.
  EXPECT_NE(git_in(plain.path(), {"rev-parse", "HEAD"}).exit_code, 0);
}

TEST_F(RepoFilesTest, TheUpstreamIsTheRemoteTrackingReferenceGitUses) {
  // An identity included for some folders changes none of the answers.
  write_file(dir_.path() / "identity", "[user]\n\temail = work@example.invalid\n");
  append_global("[includeIf \"gitdir:" + dir_.path().string() + "/\"]\n\tpath = " +
                (dir_.path() / "identity").string() + "\n");
  const fs::path origin = dir_.path() / "origin.git";
  testing::make_bare_repo(origin);
  git_ok(repo_, {"remote", "add", "origin", origin.string()});
  git_ok(repo_, {"push", "-q", "-u", "origin", "main"});
  commit(repo_, "ahead");
  // A second remote whose tracking names differ from its own.
  git_ok(repo_, {"remote", "add", "up", origin.string()});
  // --replace-all leaves "up" with one fetch line mapping into refs/remotes/mirror. via-up's
  // upstream is therefore refs/remotes/mirror/main, not a name built from "up".
  git_ok(repo_, {"config", "--replace-all", "remote.up.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
  git_ok(repo_, {"fetch", "-q", "up"});
  git_ok(repo_, {"branch", "-q", "--track", "via-up", "mirror/main"});
  // "alone" is created without tracking, so it has no upstream.
  git_ok(repo_, {"branch", "-q", "alone"});

  auto lookup = RepoFiles::look_up(repo_);
  ASSERT_TRUE(lookup && lookup->inside);
  RepoFiles& repo = *lookup->repo;
  for (const char* branch : {"main", "via-up"}) {
    auto upstream = repo.upstream_of(std::string("refs/heads/") + branch);
    ASSERT_TRUE(upstream) << branch;
    // Both the upstream's full name and its commit must match git's, for main (whose upstream is
    // one commit behind) and for via-up.
    EXPECT_EQ(*upstream, git_ok(repo_, {"rev-parse", "--symbolic-full-name", std::string(branch) + "@{upstream}"}));
    EXPECT_EQ(repo.commit_of(*upstream), git_ok(repo_, {"rev-parse", std::string(branch) + "@{upstream}"}));
  }
  // An empty string, not absent: the reader is sure there is no upstream.
  EXPECT_EQ(repo.upstream_of("refs/heads/alone"), "");
  // Remotes from an included file, whatever its condition: git decides.
  write_file(dir_.path() / "remotes", "[remote \"x\"]\n\tfetch = +refs/heads/*:refs/remotes/x/*\n");
  append_global("[includeIf \"onbranch:nothing\"]\n\tpath = " + (dir_.path() / "remotes").string() + "\n");
  // A fresh lookup is needed because the earlier one was made before this global config changed.
  EXPECT_EQ(RepoFiles::look_up(repo_)->repo->upstream_of("refs/heads/main"), std::nullopt);
  // git finds no upstream for "alone" even with the included remote.
  EXPECT_NE(git_in(repo_, {"rev-parse", "alone@{upstream}"}).exit_code, 0);
  // The earlier lookup reports plain history. Once git replace adds a replacement, a fresh lookup
  // reports that it is not plain.
  EXPECT_TRUE(repo.plain_history());
  git_ok(repo_, {"replace", "HEAD", "HEAD~1"});
  EXPECT_FALSE(RepoFiles::look_up(repo_)->repo->plain_history());
}

// Each row is asked of is_valid_ref_name and of git check-ref-format, and both must agree with the
// valid column. The table is thus checked against git itself.
TEST(RefNameTest, TakesExactlyTheNamesGitCheckRefFormatTakes) {
  struct Row {
    std::string name;
    bool valid;
  };
  const Row rows[] = {
      {"refs/heads/main", true},
      {"refs/heads/feature/deep/x", true},
      {"refs/a", true},
      {"refs/heads/a.b", true},
      {"refs/heads/a@b", true},
      {"refs/heads/@", true},
      {"refs/heads/a{b}", true},
      {"refs/heads/a]b", true},
      {"refs/heads/-x", true},
      {"refs/heads/x.lockx", true},
      {"refs/heads/\xC3\xBCnicode", true},
      {"refs/heads/a\"<b>`$c|d'e", true},
      {"main", false},  // one component
      {"@", false},
      {"", false},
      {"refs/heads/a\x1b]0;T\x07" "b", false},
      {"refs/heads/a\nb", false},
      {"refs/heads/a\tb", false},
      {"refs/heads/a\x7f", false},
      {"refs/heads/a b", false},
      {"refs/heads/a~1", false},
      {"refs/heads/a^", false},
      {"refs/heads/a:b", false},
      {"refs/heads/a?", false},
      {"refs/heads/a*", false},
      {"refs/heads/a[b", false},
      {"refs/heads/a\\b", false},
      {"refs/heads/a..b", false},
      {"refs/heads/../../x", false},
      {"refs/heads/a@{1}", false},
      {"refs/heads/.hidden", false},
      {"refs/heads/a/.b", false},
      {"refs/heads/x.lock", false},
      {"refs/heads/x.lock/y", false},
      {"refs/heads//x", false},
      {"/refs/heads/x", false},
      {"refs/heads/x/", false},
      {"refs/heads/x.", false},
      {"refs/heads/", false},
  };
  // check-ref-format is run from a temporary folder that holds no repository.
  testing::TempDir anywhere;
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_ref_name(row.name), row.valid) << row.name;
    // git's own verdict, where it can be asked.
    EXPECT_EQ(git_in(anywhere.path(), {"check-ref-format", row.name}).exit_code == 0, row.valid) << row.name;
  }
}

TEST_F(RepoFilesTest, AReferenceNameGitRefusesIsLeftToGit) {
  const std::string commit = git_ok(repo_, {"rev-parse", "HEAD"});
  const fs::path heads = repo_ / ".git" / "refs" / "heads";
  // Each is a branch file with a commit in it; HEAD names it.
  const std::string refused[] = {"a\x1b]0;T\x07" "b", "a\nb", "a..b", "x.lock", ".hidden", "a b", "a@{1}"};
  for (const std::string& name : refused) {
    // The branch file and HEAD are written straight into the git folder, so git's own name checks
    // never run.
    write_file(heads / name, commit + "\n");
    write_file(repo_ / ".git" / "HEAD", "ref: refs/heads/" + name + "\n");
    // git refuses such a HEAD, and the reader must not settle it either.
    EXPECT_NE(git_in(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}).exit_code, 0) << name;
    auto lookup = RepoFiles::look_up(repo_);
    ASSERT_TRUE(lookup && lookup->inside) << name;
    EXPECT_FALSE(lookup->repo->head().has_value()) << name;
    // Each file is removed before the next name, so only one such branch exists at a time.
    fs::remove(heads / name);
  }
  // With HEAD back on main, the normal answers must return.
  write_file(repo_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  expect_as_git(repo_, "a branch git takes");
  // A name asked for never leads out of the references.
  write_file(repo_ / "outside", commit + "\n");
  auto lookup = RepoFiles::look_up(repo_);
  ASSERT_TRUE(lookup && lookup->inside);
  // The name climbs out of refs through ".." segments to a file that does hold a commit, yet
  // commit_of gives nothing. The plain name still resolves.
  EXPECT_EQ(lookup->repo->commit_of("refs/heads/../../../outside"), std::nullopt);
  EXPECT_EQ(lookup->repo->commit_of("refs/heads/main"), commit);
}

TEST_F(RepoFilesTest, ARepositoryOfAnotherUserIsLeftToGit) {
  // Handing the folder to OTHER_UID needs root, so the test is skipped otherwise.
  if (!testing::running_as_root()) GTEST_SKIP() << "needs to hand the folder to another user";
  auto lookup = RepoFiles::look_up(repo_);
  ASSERT_TRUE(lookup && lookup->inside);
  // The first lookup was settled. Once the folder belongs to another user, a fresh lookup is
  // unsure and leaves the answer to git.
  ASSERT_EQ(::chown(repo_.c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
  EXPECT_FALSE(RepoFiles::look_up(repo_).has_value());
}

}  // namespace
}  // namespace kiv
