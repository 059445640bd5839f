#pragma once
// A git repository read from its own files, for what a session start asks of
// the project it opens in: the top folder, the commit HEAD names and its
// branch, the commit of a reference, the upstream of a branch. Every answer
// is the one git would give; where the files leave any doubt (a layout, a
// setting or an environment this reader does not follow, git itself missing)
// there is no answer, and the caller asks git.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// An object id in full, as git writes it: 40 (SHA-1) or 64 (SHA-256) lower
// case hexadecimal digits.
bool is_full_object_id(std::string_view text);

// A reference name git takes, by the rules of `git check-ref-format` without
// options: at least two components, none of them empty, starting with '.' or
// ending with ".lock"; no control character, DEL, space, '~', '^', ':', '?',
// '*', '[' or '\\'; no "..", no "@{"; not "@" alone, not ending with '.'.
// git reads no other name from HEAD or looks one up, so this reader answers
// for none other either: a name becomes a path only once it passes.
bool is_valid_ref_name(std::string_view name);

// One entry of a git configuration file: section and key in lower case, the
// subsection as written; no value for a key written alone.
struct GitConfigEntry {
  std::string section;
  std::optional<std::string> subsection;
  std::string key;
  std::optional<std::string> value;
};

// The entries of a configuration file's text, in order; absent when the text
// holds anything this reader does not follow (a continued line, a section
// name in the old dotted form, a malformed line).
std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text);

// HEAD as `rev-parse HEAD` and `rev-parse --abbrev-ref HEAD` print it: the
// commit, and the branch's short name ("HEAD" when detached); the branch's
// full reference name when HEAD is on one.
struct HeadState {
  std::string commit;
  std::string short_name;
  std::optional<std::string> branch_ref;
};

class RepoFiles {
 public:
  // The repository that git, run with "-C <folder>", would find. Absent when
  // unsure; `inside` false when git would find none.
  struct Lookup;
  static std::optional<Lookup> look_up(const std::filesystem::path& folder);

  const std::filesystem::path& top() const { return top_; }
  const std::filesystem::path& common_dir() const { return common_dir_; }

  std::optional<HeadState> head();
  // The upstream of the branch `branch_ref` as "@{upstream}" finds it: its
  // remote-tracking reference, or an empty text when the branch has none.
  std::optional<std::string> upstream_of(std::string_view branch_ref);
  // The commit a full reference name ("refs/remotes/origin/main") names;
  // absent when it is missing too, since git then fails in its own ways.
  std::optional<std::string> commit_of(std::string_view refname);
  // No grafts, replacements or shallow boundary: what git says about a
  // commit and its history then depends on the commit ids alone.
  bool plain_history();

 private:
  enum class Presence { Absent, Present, Unsure };
  struct RefValue {
    Presence presence = Presence::Unsure;
    std::string commit;
  };

  RefValue ref(std::string_view refname);
  bool short_name_unambiguous(std::string_view name);
  // packed-refs by name; absent when it cannot be read surely.
  const std::optional<std::map<std::string, std::string, std::less<>>>& packed();

  std::filesystem::path top_;
  std::filesystem::path git_dir_;
  std::filesystem::path common_dir_;
  std::vector<GitConfigEntry> local_config_;
  std::optional<std::optional<std::map<std::string, std::string, std::less<>>>> packed_;
};

struct RepoFiles::Lookup {
  bool inside = false;
  std::optional<RepoFiles> repo;  // when inside
};

// Whether the configuration of the repository whose linked work tree is
// `worktree` gives a remote named "origin" a key, so that `git remote` lists
// it. False when the files do not show it.
bool origin_in_repo_config(const std::filesystem::path& worktree);

}  // namespace kiv
