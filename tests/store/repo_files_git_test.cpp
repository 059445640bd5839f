// The repository reader against git itself: git makes repositories in many
// states, and each is asked both ways, query by query. Where the reader
// answers, its answer is git's exactly; where it is unsure it defers, and git
// is asked. It never gives another answer. The test prints which queries the
// reader answered in each state.

#include <cstdio>
#include <functional>
#include <gmock/gmock.h>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "store/repo_files.hpp"
#include "support/harness.hpp"
#include "support/store_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::git_ok;
using testing::write_file;

// What the reader says: absent when it defers to git; else its answer,
// itself absent when that is "none" (no branch, no upstream).
using ReaderSays = std::optional<std::optional<std::string>>;
// What git says: what it prints, absent when it fails.
using GitSays = std::optional<std::string>;

// DEFERS is the empty outer optional, and NONE is an outer optional holding an empty inner one.
// The test loop needs these kept apart: a deferral is never compared, while NONE compares equal
// only to a git run that failed.
const ReaderSays DEFERS;
const ReaderSays NONE = ReaderSays(std::optional<std::string>());

// Any nonzero exit becomes absent, so a git failure reads the same as "none". Successful output is
// trimmed so that git's trailing newline does not break equality with the reader's string.
GitSays git_says(const fs::path& folder, const std::vector<std::string>& args) {
  const testing::GitRun run = git_in(folder, args);
  if (run.exit_code != 0) return std::nullopt;
  return std::string(trim(run.out));
}

// The reader asked from one folder, afresh for every query.
class Reader {
 public:
  // The lookup runs once, when the Reader is built. The test builds a new Reader for every query,
  // so one query's lookup never serves another.
  explicit Reader(fs::path folder) : folder_(std::move(folder)), lookup_(RepoFiles::look_up(folder_)) {}

  const fs::path& folder() const { return folder_; }

  // `ask` of the repository; "none" outside any, as git answers nothing.
  ReaderSays ask(const std::function<ReaderSays(RepoFiles&)>& ask) {
    // An absent lookup means the reader could not tell whether the folder lies in a repository, so
    // every query defers. A lookup that says "not inside" answers NONE, which matches git failing
    // outside a repository.
    if (!lookup_) return DEFERS;
    if (!lookup_->inside) return NONE;
    return ask(*lookup_->repo);
  }

  // `ask` of HEAD, when the reader settles it.
  ReaderSays ask_head(const std::function<ReaderSays(RepoFiles&, const HeadState&)>& ask) {
    // When head() is absent the reader cannot settle HEAD and defers, so the callback only ever
    // receives a settled HeadState.
    return this->ask([&](RepoFiles& repo) -> ReaderSays {
      auto head = repo.head();
      if (!head) return DEFERS;
      return ask(repo, *head);
    });
  }

 private:
  fs::path folder_;
  std::optional<RepoFiles::Lookup> lookup_;
};

// An absent string becomes NONE here, while answer_or_defer turns the same absent string into
// DEFERS.
ReaderSays answer(std::optional<std::string> text) { return ReaderSays(std::move(text)); }
// An answer the reader gives or defers, never "none".
ReaderSays answer_or_defer(std::optional<std::string> text) {
  // Used where the reader finding nothing means it is unsure, not that the thing is missing.
  if (!text) return DEFERS;
  return answer(std::move(text));
}

// The last value of `key` in the repository's own configuration file, as
// the reader parses it.
ReaderSays config_value(RepoFiles& repo, std::string_view section, std::string_view subsection,
                        std::string_view key) {
  // Only the common folder's own config file is parsed, and includes are not followed. If the
  // parse fails, the value is left to git. A later matching entry overwrites an earlier one, so
  // the last match wins. Entries with no value, such as a key alone, are skipped.
  auto entries = parse_git_config(testing::read_file(repo.common_dir() / "config"));
  if (!entries) return DEFERS;
  std::optional<std::string> value;
  for (const GitConfigEntry& e : *entries)
    if (e.section == section && e.subsection == subsection && e.key == key && e.value) value = e.value;
  return answer(value);
}

GitSays git_config_value(const fs::path& folder, const std::string& name) {
  // git is pointed at the same common config file and given --no-includes, so both sides read that
  // one file only. A failed rev-parse or a missing key yields absent.
  auto common = git_says(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::nullopt;
  return git_says(folder, {"config", "--no-includes", "--file", *common + "/config", "--get", name});
}

// One question asked of both sides for the same folder, under a name that becomes a column of the
// printed table.
struct Query {
  const char* name;
  std::function<ReaderSays(Reader&)> reader;
  std::function<GitSays(const fs::path&)> git;
};

// A reference's commit: the reader's, or deferred when it has none.
Query commit_query(const char* name, std::string ref) {
  // The ref is captured by value so each lambda keeps its own copy after this call returns. On
  // git's side, rev-parse -q --verify fails quietly when the ref is missing, which gives absent.
  return {name, [ref](Reader& r) { return r.ask([&](RepoFiles& repo) { return answer_or_defer(repo.commit_of(ref)); }); },
          [ref](const fs::path& f) { return git_says(f, {"rev-parse", "-q", "--verify", ref}); }};
}

Query config_query(const char* name, std::string section, std::string subsection, std::string key) {
  // The dotted name git config expects: "remote", "origin", "url" becomes "remote.origin.url".
  const std::string full = section + "." + subsection + "." + key;
  return {name,
          [=](Reader& r) { return r.ask([&](RepoFiles& repo) { return config_value(repo, section, subsection, key); }); },
          [full](const fs::path& f) { return git_config_value(f, full); }};
}

// The order here is the order of the table's columns.
std::vector<Query> queries() {
  return {
      {"top", [](Reader& r) { return r.ask([](RepoFiles& repo) { return answer(repo.top().string()); }); },
       [](const fs::path& f) { return git_says(f, {"rev-parse", "--show-toplevel"}); }},
      {"HEAD",
       [](Reader& r) { return r.ask_head([](RepoFiles&, const HeadState& h) { return answer(h.commit); }); },
       [](const fs::path& f) { return git_says(f, {"rev-parse", "-q", "--verify", "HEAD"}); }},
      {"symbolic-ref",
       [](Reader& r) { return r.ask_head([](RepoFiles&, const HeadState& h) { return answer(h.branch_ref); }); },
       [](const fs::path& f) { return git_says(f, {"symbolic-ref", "-q", "HEAD"}); }},
      {"abbrev-ref",
       [](Reader& r) { return r.ask_head([](RepoFiles&, const HeadState& h) { return answer(h.short_name); }); },
       [](const fs::path& f) { return git_says(f, {"rev-parse", "--abbrev-ref", "HEAD"}); }},
      {"upstream",
       [](Reader& r) {
         // Only a branch can have an upstream. An absent upstream_of result defers. An empty
         // string means the reader is sure the branch has no upstream, and git answers that by
         // failing.
         return r.ask_head([](RepoFiles& repo, const HeadState& h) -> ReaderSays {
           if (!h.branch_ref) return NONE;  // a detached HEAD has none
           auto upstream = repo.upstream_of(*h.branch_ref);
           if (!upstream) return DEFERS;
           return upstream->empty() ? NONE : answer(*upstream);
         });
       },
       [](const fs::path& f) { return git_says(f, {"rev-parse", "--symbolic-full-name", "@{upstream}"}); }},
      {"upstream commit",
       [](Reader& r) {
         // Same steps as "upstream", then the commit of the upstream reference. A commit the
         // reader cannot find defers rather than counting as none.
         return r.ask_head([](RepoFiles& repo, const HeadState& h) -> ReaderSays {
           if (!h.branch_ref) return NONE;
           auto upstream = repo.upstream_of(*h.branch_ref);
           if (!upstream) return DEFERS;
           if (upstream->empty()) return NONE;
           return answer_or_defer(repo.commit_of(*upstream));
         });
       },
       [](const fs::path& f) { return git_says(f, {"rev-parse", "-q", "--verify", "@{upstream}"}); }},
      commit_query("refs/heads/main", "refs/heads/main"),
      commit_query("refs/tags/v1.0", "refs/tags/v1.0"),
      commit_query("origin/main", "refs/remotes/origin/main"),
      config_query("remote.origin.url", "remote", "origin", "url"),
      config_query("branch.main.merge", "branch", "main", "merge"),
      // A remote named "origin" that `git remote` lists: the reader knows
      // it from a linked work tree's files, and otherwise leaves it to git.
      {"origin listed",
       [](Reader& r) { return origin_in_repo_config(r.folder()) ? answer("origin") : DEFERS; },
       [](const fs::path& f) -> GitSays {
         // Gives "origin" only when one listed line is exactly "origin". Any other list, or a
         // failing git, is absent.
         auto remotes = git_says(f, {"remote"});
         if (!remotes) return std::nullopt;
         for (std::string_view line : split_lines(*remotes))
           if (line == "origin") return "origin";
         return std::nullopt;
       }},
  };
}

// Helpers that build repositories with git itself under folders the test picks.
class RepoFilesGitTest : public testing::StoreTest {
 protected:
  // Each commit adds a new file named after its subject, so "git add ." always has something to
  // stage and two subjects never share a file.
  void commit(const fs::path& at, const std::string& subject) {
    write_file(at / (subject + ".txt"), subject);
    git_ok(at, {"add", "."});
    git_ok(at, {"commit", "-q", "-m", subject});
  }

  // A repository with a commit on "main", pushed to a bare "origin" that
  // is its upstream, and one commit ahead of it.
  void make_tracking_repo(const fs::path& at) {
    // The bare origin is made beside `at`, in the same parent folder. push -u records origin/main
    // as main's upstream before the extra commit puts main one ahead.
    testing::make_work_repo(at);
    const fs::path origin = at.parent_path() / "origin.git";
    testing::make_bare_repo(origin);
    git_ok(at, {"remote", "add", "origin", origin.string()});
    git_ok(at, {"push", "-q", "-u", "origin", "main"});
    commit(at, "ahead");
  }

  // A tracking repository "proj" under `base` whose config includes the
  // file `name` (holding `text`) for its own git folder only.
  fs::path tracking_repo_including_if(const fs::path& base, const std::string& name, const std::string& text) {
    make_tracking_repo(base / "proj");
    write_file(base / name, text);
    // git splits this name at its first and last dots. That sets path under includeIf
    // "gitdir:<base>/", a condition that matches proj's git folder because it lies under base.
    git_ok(base / "proj", {"config", "includeIf.gitdir:" + base.string() + "/.path", (base / name).string()});
    return base / "proj";
  }
};

// The state a row makes: the folder to ask from, or why git here cannot make it.
struct Made {
  // An empty `skipped` means the state was made and `folder` is where to ask.
  fs::path folder;
  std::string skipped;
};

TEST_F(RepoFilesGitTest, TheReaderGivesGitsAnswerOrDefersInEveryState) {
  // A row label paired with the function that builds its repository under a fresh base folder.
  struct State {
    const char* name;
    std::function<Made(const fs::path& base)> make;
  };
  const State states[] = {
      {"fresh, no commit",
       [&](const fs::path& base) {
         // HEAD names main, but main has no commit yet.
         git_ok(base, {"init", "-q", "-b", "main", "proj"});
         return Made{base / "proj", {}};
       }},
      {"loose references",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         commit(base / "proj", "second");
         return Made{base / "proj", {}};
       }},
      {"detached HEAD",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         // Leaves HEAD holding a commit rather than a branch name.
         git_ok(base / "proj", {"checkout", "-q", "--detach"});
         return Made{base / "proj", {}};
       }},
      {"HEAD on a symbolic ref",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         // HEAD points at alias, and alias points at main, so resolving HEAD takes two symbolic
         // steps.
         git_ok(base / "proj", {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         git_ok(base / "proj", {"symbolic-ref", "HEAD", "refs/heads/alias"});
         return Made{base / "proj", {}};
       }},
      {"packed older, loose newer",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         // After pack-refs, the new commit writes main as a loose file while packed-refs keeps the
         // older value. The loose value must win.
         git_ok(base / "proj", {"pack-refs", "--all"});
         commit(base / "proj", "newer");
         return Made{base / "proj", {}};
       }},
      {"peeled annotated tag, packed",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         git_ok(base / "proj", {"tag", "-a", "v1.0", "-m", "release 1.0"});
         git_ok(base / "proj", {"pack-refs", "--all"});
         // Checks that packed-refs holds a peeled line, one starting with "^", so the state really
         // covers the peeled case.
         EXPECT_THAT(testing::read_file(base / "proj" / ".git" / "packed-refs"), ::testing::HasSubstr("\n^"));
         return Made{base / "proj", {}};
       }},
      {"upstream, loose",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         return Made{base / "proj", {}};
       }},
      {"a clone: packed remote refs, origin/HEAD",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         // Pushes the "ahead" commit so the clone starts from the same history the tracking
         // repository has.
         git_ok(base / "proj", {"push", "-q"});
         git_ok(base, {"clone", "-q", (base / "origin.git").string(), "clone"});
         return Made{base / "clone", {}};
       }},
      {"linked worktree",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         // The linked tree has its own HEAD on the new branch "feature", while refs and config
         // stay in proj's common folder.
         git_ok(base / "proj", {"worktree", "add", "-q", "-b", "feature", (base / "linked").string()});
         return Made{base / "linked", {}};
       }},
      {".git file with a relative gitdir, commondir",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         git_ok(base / "proj", {"worktree", "add", "-q", "--detach", (base / "linked").string()});
         // Replaces the linked tree's .git file with a relative gitdir, which has to be resolved
         // from the linked folder.
         write_file(base / "linked" / ".git", "gitdir: ../proj/.git/worktrees/linked\n");
         return Made{base / "linked", {}};
       }},
      {"separate git folder",
       [&](const fs::path& base) {
         // The git folder is store.git, kept apart from the work tree, and proj gets a .git file
         // that points there.
         git_ok(base, {"init", "-q", "-b", "main", "--separate-git-dir", (base / "store.git").string(), "proj"});
         commit(base / "proj", "first");
         return Made{base / "proj", {}};
       }},
      {"includeIf gitdir: an identity",
       [&](const fs::path& base) {
         // The included file sets nothing the queries read.
         return Made{tracking_repo_including_if(base, "identity", "[user]\n\temail = work@example.invalid\n"), {}};
       }},
      {"includeIf gitdir: the branches",
       [&](const fs::path& base) {
         // The included file changes main's merge setting. git's upstream answers follow the
         // include, so the reader must defer or agree. The branch.main.merge config query still
         // reads only proj's own file on both sides.
         return Made{
             tracking_repo_including_if(base, "branches", "[branch \"main\"]\n\tmerge = refs/heads/other\n"), {}};
       }},
      {"include.path of the remotes",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         write_file(base / "remotes",
                    "[remote \"origin\"]\n\turl = https://example.invalid/shop.git\n"
                    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
         // An unconditional include that brings in a remote proj's own file does not have.
         git_ok(base / "proj", {"config", "include.path", (base / "remotes").string()});
         return Made{base / "proj", {}};
       }},
      {"branch feature/\xC3\xBC-x.y+z@1",
       [&](const fs::path& base) {
         make_tracking_repo(base / "proj");
         // A branch name that git accepts and that mixes a slash, non-ASCII bytes and punctuation.
         git_ok(base / "proj", {"checkout", "-q", "-b", "feature/\xC3\xBC-x.y+z@1"});
         return Made{base / "proj", {}};
       }},
      {"a tag of the branch's name",
       [&](const fs::path& base) {
         testing::make_work_repo(base / "proj");
         // A tag also named main makes git's abbrev-ref answer "heads/main", so the reader has to
         // see the clash.
         git_ok(base / "proj", {"tag", "main"});
         return Made{base / "proj", {}};
       }},
      {"reftable",
       [&](const fs::path& base) {
         // Some git builds cannot make a reftable repository. Their row is printed as skipped,
         // with git's first error line, rather than failing the test.
         const testing::GitRun init = git_in(base, {"init", "-q", "-b", "main", "--ref-format=reftable", "proj"});
         if (init.exit_code != 0)
           return Made{{}, "this git cannot make one: " + std::string(trim(first_line(init.err)))};
         commit(base / "proj", "first");
         return Made{base / "proj", {}};
       }},
  };

  const std::vector<Query> asked = queries();
  // The header pads "state" (five characters) out to STATE_WIDTH, then adds each query name as a
  // column.
  std::string table = "\nstate";
  constexpr std::size_t STATE_WIDTH = 44;
  table.append(STATE_WIDTH - 5, ' ');
  for (const Query& q : asked) table.append(" | ").append(q.name);
  table += "\n";
  int n = 0;
  for (const State& s : states) {
    // Each state gets its own numbered base folder, so repositories and origins from different
    // rows never mix.
    const fs::path base = dir_.path() / ("state-" + std::to_string(n++));
    fs::create_directories(base);
    const Made made = s.make(base);
    std::string row = s.name;
    // Labels are padded to STATE_WIDTH so the columns line up. A longer label is kept whole.
    row.resize(std::max(row.size(), STATE_WIDTH), ' ');
    if (!made.skipped.empty()) {
      table += row + " | skipped: " + made.skipped + "\n";
      continue;
    }
    for (const Query& q : asked) {
      Reader reader(made.folder);
      const ReaderSays said = q.reader(reader);
      const GitSays git = q.git(made.folder);
      // Only an answer or NONE is compared with git. A deferral passes whatever git says and only
      // shows as "deferred" in the table.
      if (said) {
        EXPECT_EQ(*said, git) << s.name << ": " << q.name;
      }
      std::string cell = said ? (*said ? "answered" : "none") : "deferred";
      // Cells are padded to their column name's width, so "none" under "upstream commit" gets
      // eleven trailing spaces.
      cell.resize(std::max(cell.size(), std::string_view(q.name).size()), ' ');
      row += " | " + cell;
    }
    table += row + "\n";
  }
  // The table is printed to standard output, showing for each state which queries the reader left
  // to git.
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace kiv
