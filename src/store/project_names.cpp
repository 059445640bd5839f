/*
 * Derives project names for a folder from the nearest folder upwards that holds a ".git" entry,
 * from the `origin` remote's URL, or from the folder's own name, and keeps only those
 * validate_id_chars accepts. git_root_basename walks upward from a start path. git_remote_basename
 * runs git and passes its output to parse_remote_basename. derive_current_repo_names and
 * first_current_repo_name start from the process's current folder. project_name_from_cwd_path
 * takes any path and refuses places at or under the psyche folder, which is_inside_psyche_dir
 * checks component by component after canonicalising both paths.
 */
#include "store/project_names.hpp"

#include <chrono>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/git.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr auto GIT_REMOTE_TIMEOUT = std::chrono::seconds(10);

// Absent unless a name is present and validate_id_chars accepts it.
std::optional<std::string> checked(std::optional<std::string> name) {
  if (name && validate_id_chars(*name)) return name;
  return std::nullopt;
}

// When canonical fails, for example because the path does not exist, the literal components are
// still compared.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::optional<std::string> parse_remote_basename(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // The slash is cut first, then the colon: "git@host:team/kiv.git" becomes "kiv.git" and then
  // "kiv", while "git@host:kiv.git" has no slash and loses "git@host:" at the colon.
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(colon + 1);
  if (url.ends_with(".git")) url.remove_suffix(4);
  // A URL ending in "/" or one that is only ".git" leaves nothing.
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> git_remote_basename(const fs::path& folder) {
  auto url = git_stdout_with_timeout({"remote", "get-url", "origin"}, folder, GIT_REMOTE_TIMEOUT);
  if (!url) return std::nullopt;
  return parse_remote_basename(*url);
}

std::optional<std::string> git_root_basename(const fs::path& start) {
  fs::path f = start;
  for (;;) {
    if (platform::entry_exists(f / ".git")) break;
    // At the file system root parent_path equals the path itself, so the walk ends there.
    if (!f.has_parent_path() || f.parent_path() == f) return std::nullopt;
    f = f.parent_path();
  }
  if (!f.has_filename()) f = f.parent_path();  // "repo/" names repo
  std::string name = platform::utf8_of(f.filename());
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<std::string> names;
  if (auto root = git_root_basename(cwd)) {
    // Inside git the folder's own name is never used, so when neither name passes the result is
    // empty.
    if (validate_id_chars(*root)) names.push_back(*root);
    if (auto remote = checked(git_remote_basename(cwd)); remote && remote != root)
      names.push_back(*remote);
    return names;
  }
  if (auto own = checked(platform::utf8_of(cwd.filename()))) names.push_back(*own);
  return names;
}

std::optional<std::string> first_current_repo_name() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  if (auto root = git_root_basename(cwd)) {
    if (validate_id_chars(*root)) return root;
    // This follows the same order as derive_current_repo_names, so the result equals that vector's
    // first element.
    return checked(git_remote_basename(cwd));
  }
  return checked(platform::utf8_of(cwd.filename()));
}

std::optional<std::string> project_name_from_cwd_path(const fs::path& path) {
  if (auto root = git_root_basename(path)) {
    // Only a git root named "tracked" gets the psyche check; any other git root is named wherever
    // it lies.
    if (*root == "tracked" && is_inside_psyche_dir(path)) return std::nullopt;
    return checked(root);
  }
  std::error_code ec;
  // An error from exists also counts as absent.
  if (!fs::exists(path, ec)) return std::nullopt;
  fs::path p = path.has_filename() ? path : path.parent_path();
  std::string name = platform::utf8_of(p.filename());
  if (!is_valid_utf8(name) || !validate_id_chars(name)) return std::nullopt;
  if (is_inside_psyche_dir(path)) return std::nullopt;
  return name;
}

bool is_inside_psyche_dir(const fs::path& path) {
  auto psyche_folder = psyche_dir();
  // Without a psyche folder nothing is inside it.
  if (!psyche_folder) return false;
  fs::path psyche = canonical_or_same(*psyche_folder);
  fs::path p = canonical_or_same(path);
  auto pi = p.begin();
  for (auto qi = psyche.begin(); qi != psyche.end(); ++qi, ++pi) {
    if (qi->empty()) continue;  // a trailing separator
    // A path shorter than the psyche folder, or one differing in a whole component ("/h/.kivx"
    // against "/h/.kiv"), is outside; an equal path is inside.
    if (pi == p.end() || *pi != *qi) return false;
  }
  return true;
}

std::optional<std::string> resolve_self_project_name_via_info_cwd(const AgentId& self_id) {
  auto info = read_perch_record(self_id);
  // No record, or a record without a `cwd`, gives no name.
  if (!info || !info->cwd) return std::nullopt;
  return project_name_from_cwd_path(platform::path_from_utf8(*info->cwd));
}

}  // namespace kiv
