#pragma once
// Where the calling process stands (machine, project, branch, head commit),
// taken fresh at every use, with its three renderings: event attributes,
// YAML front matter and commit trailers. Beside it the machine name and the
// small repository queries that compare a stored stamp with a fresh one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct Stamp {
  std::string machine;  // never empty
  std::string project;  // the repository's top folder name, else the folder's, else "unknown"
  std::optional<std::string> branch;        // "HEAD" on a detached HEAD
  std::optional<std::string> head_sha;      // full object id
  std::optional<std::string> head_subject;  // capped to 72 characters and "…"

  bool operator==(const Stamp&) const = default;
};

// Agent commits carry the "Project:" trailer; project commits do not, since
// the project is their worktree.
enum class TrailerScope { Agent, Project };

// The stamp of the current folder ("." when it cannot be read).
Stamp stamp();
Stamp stamp_at(const std::filesystem::path& folder);

// The folder stamp() is taken in: the current folder, "." when it cannot be
// read.
std::filesystem::path stamp_folder();
// The project of a stamp taken in `folder`: the last component of the
// repository's top folder `top` (as git prints it) when it is a plain name,
// else the folder's own, else "unknown".
std::string stamp_project(const std::optional<std::string>& top, const std::filesystem::path& folder);
// The warning of a stamp without a head commit, written once per process.
void warn_stamp_without_head();

// COMPUTERNAME when set and not empty (unchanged), else the system's host
// name (what the `hostname` program prints), else "unknown". Never empty.
std::string hostname();

// The name of the repository's top folder, or absent outside a repository.
std::optional<std::string> repo_basename(const std::filesystem::path& folder);

std::string cap_subject_72(std::string_view text);
// The first line with trailing white space removed.
std::string first_line_trimmed(std::string_view text);
// Double-quoted (backslash and quote escaped) when the value holds ':', '#'
// or '"', or begins or ends with a blank; otherwise unchanged.
std::string yaml_quote(std::string_view value);

// ` machine="…" project="…"` and the present optional fields; begins with a
// blank. The values come from other programs (git, the host, a facts cache,
// a stored front matter): their control characters are escaped as numeric
// references (line_attr_escape), so that a commit's subject cannot drive a
// terminal or put text of its own making into a model's context.
std::string event_attrs(const Stamp& stamp);
// "---\n", one "key: value\n" per present field, "---\n".
std::string yaml_frontmatter(const Stamp& stamp);
// "Machine: …", "Project: …" (Agent only), "Branch: …", "Head-SHA: …",
// "Head-Subject: …", joined by line feeds, none after the last.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

// An object id as git prints it: 4 to 64 hexadecimal digits. Stored ids are
// checked against this before they reach git as an argument.
bool is_hex_object_id(std::string_view text);

// Commits from `commit_id` to HEAD; absent when unknown.
std::optional<std::uint64_t> commits_since(std::string_view commit_id);
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& folder,
                                              std::string_view commit_id);
// Commits of the upstream branch (as last fetched) not in HEAD.
std::optional<std::uint64_t> commits_unpulled();
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& folder);

// The checked-out branch, or "" (detached HEAD, no repository, git missing).
std::string head_branch_or_empty(const std::filesystem::path& folder);

}  // namespace kiv
