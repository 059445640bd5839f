/*
 * Gathers where the calling process stands (host name, project folder name, branch, head commit
 * and its subject) by running separate git queries in a folder, and renders that Stamp as event
 * attributes, YAML front matter or commit trailers. stamp() uses the current folder and stamp_at()
 * does the work, so a failing git leaves only the optional fields absent while machine and project
 * are always set. A stamp without a head commit prints a warning at most once per process. The
 * counting helpers turn `git rev-list --count` output into numbers, and stored ids are checked as
 * hexadecimal before they become a revision argument.
 */
#include "store/stamp.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "base/event_escape.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "store/git.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Neither of these has a reason to take long; they are bounded so that a
// hung program cannot hold up a hook.
constexpr std::chrono::milliseconds HEAD_BRANCH_TIMEOUT{5000};

// Shared by all threads: exchange sets it and returns the old value, so only the first caller sees
// false and prints.
std::atomic<bool> degraded_warning_shown{false};

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_decimal(*text, UINT64_MAX);
}

// The last component of a path when it is a plain name.
std::optional<std::string> plain_last_component(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  // Trailing separators go first, so "/home/u/proj/" gives "proj"; '/' and '\\' both count as
  // separators on every platform.
  auto sep = text.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? text : text.substr(sep + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  // "C:" is a drive, not a folder name.
  if (name.size() == 2 && name[1] == ':') return std::nullopt;
  return std::string(name);
}

}  // namespace

fs::path stamp_folder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // An unreadable current folder falls back to "." rather than failing, so stamp() always has a
  // folder to query.
  return ec ? fs::path(".") : cwd;
}

std::string stamp_project(const std::optional<std::string>& top, const fs::path& folder) {
  if (top)
    if (auto name = plain_last_component(*top)) return *name;
  // Reached when git gave no top folder or its last component is unusable; the folder is converted
  // to UTF-8 text before the same check.
  return plain_last_component(platform::utf8_of(folder)).value_or("unknown");
}

void warn_stamp_without_head() {
  if (!degraded_warning_shown.exchange(true))
    std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n", stderr);
}

std::string hostname() {
  // COMPUTERNAME wins only when it is non-empty and valid UTF-8; otherwise the system host name is
  // asked.
  if (auto v = platform::get_env("COMPUTERNAME"); v && !v->empty() && is_valid_utf8(*v)) return *v;
  return platform::host_name().value_or("unknown");
}

std::optional<std::string> repo_basename(const fs::path& folder) {
  auto top = git_stdout({"rev-parse", "--show-toplevel"}, folder);
  if (!top) return std::nullopt;
  return plain_last_component(*top);
}

Stamp stamp_at(const fs::path& folder) {
  Stamp s;
  s.machine = hostname();
  // The top folder is queried here rather than through repo_basename, since stamp_project needs
  // the raw answer to fall back on the folder.
  s.project = stamp_project(git_stdout({"rev-parse", "--show-toplevel"}, folder), folder);
  s.head_sha = git_stdout({"rev-parse", "HEAD"}, folder);
  s.branch = git_stdout({"rev-parse", "--abbrev-ref", "HEAD"}, folder);
  if (auto subject = git_stdout({"log", "-1", "--pretty=%s"}, folder)) s.head_subject = cap_subject_72(*subject);
  // Only a missing head commit warns; a missing branch or subject alone stays silent.
  if (!s.head_sha) warn_stamp_without_head();
  return s;
}

Stamp stamp() { return stamp_at(stamp_folder()); }

std::string cap_subject_72(std::string_view text) {
  // First line, Unicode space trimmed at both ends, then capped by cap_chars at 72 characters.
  return cap_chars(trim_unicode(first_line(text)), 72);
}

std::string first_line_trimmed(std::string_view text) {
  return std::string(trim_end_unicode(first_line(text)));
}

std::string yaml_quote(std::string_view value) {
  // Example: "a: b" becomes "\"a: b\"", and " x" is quoted for its leading blank; "ab" comes back
  // unchanged.
  bool quote = value.find_first_of(":#\"") != std::string_view::npos ||
               (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string event_attrs(const Stamp& s) {
  std::string out =
      fmt::format(" machine=\"{}\" project=\"{}\"", line_attr_escape(s.machine), line_attr_escape(s.project));
  // Absent fields are left out entirely rather than written as empty attributes.
  if (s.branch) out += fmt::format(" branch=\"{}\"", line_attr_escape(*s.branch));
  if (s.head_sha) out += fmt::format(" head_sha=\"{}\"", line_attr_escape(*s.head_sha));
  if (s.head_subject) out += fmt::format(" head_subject=\"{}\"", line_attr_escape(*s.head_subject));
  return out;
}

std::string yaml_frontmatter(const Stamp& s) {
  std::string out = "---\n";
  out += fmt::format("machine: {}\n", yaml_quote(s.machine));
  out += fmt::format("project: {}\n", yaml_quote(s.project));
  if (s.branch) out += fmt::format("branch: {}\n", yaml_quote(*s.branch));
  if (s.head_sha) out += fmt::format("head_sha: {}\n", yaml_quote(*s.head_sha));
  if (s.head_subject) out += fmt::format("head_subject: {}\n", yaml_quote(*s.head_subject));
  out += "---\n";
  return out;
}

namespace {

// A trailer's value: its first line, and its control characters as numeric
// references, as an event line shows them. A commit message of the store is
// shown by `git log` on a terminal, and a subject is another program's text.
std::string trailer_value(std::string_view value) { return control_characters_escape(first_line_trimmed(value)); }

}  // namespace

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
  std::string out = "Machine: " + trailer_value(s.machine);
  // Project scope omits this trailer, so its commits begin "Machine:" and go straight on to
  // "Branch:".
  if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(s.project);
  if (s.branch) out += "\nBranch: " + trailer_value(*s.branch);
  if (s.head_sha) out += "\nHead-SHA: " + trailer_value(*s.head_sha);
  if (s.head_subject) out += "\nHead-Subject: " + trailer_value(*s.head_subject);
  return out;
}

bool is_hex_object_id(std::string_view text) {
  // Upper-case digits are accepted as well, and any length from 4 to 64.
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::uint64_t> commits_since_in(const fs::path& folder, std::string_view commit_id) {
  // A stored id that is not an object id could be read by git as an option.
  if (!is_hex_object_id(commit_id)) return std::nullopt;
  // "<id>..HEAD" counts commits reachable from HEAD but not from the id.
  return parse_count(git_stdout({"rev-list", "--count", std::string(commit_id) + "..HEAD"}, folder));
}

std::optional<std::uint64_t> commits_since(std::string_view commit_id) {
  return commits_since_in(stamp_folder(), commit_id);
}

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& folder) {
  // A branch without an upstream makes git fail here, which gives absent rather than zero.
  return parse_count(git_stdout({"rev-list", "--count", "HEAD..@{upstream}"}, folder));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(stamp_folder()); }

std::string head_branch_or_empty(const fs::path& folder) {
  // With -q a detached HEAD makes git fail quietly; that failure, a timeout or a missing git all
  // give "".
  return git_stdout_with_timeout({"symbolic-ref", "--short", "-q", "HEAD"}, folder, HEAD_BRANCH_TIMEOUT)
      .value_or("");
}

}  // namespace kiv
