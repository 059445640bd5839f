#include "store/repo_files.hpp"

#include <algorithm>
#include <cctype>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using Entries = std::vector<GitConfigEntry>;

// Variables that change where git looks or what it reads beyond the files
// read here. git's own children (the store's runner) keep them, so with any
// of them set only git knows.
constexpr const char* GIT_STEERING_VARIABLES[] = {
    "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",       "GIT_CONFIG",
    "GIT_REPLACE_REF_BASE",    "GIT_GRAFT_FILE",        "GIT_NO_REPLACE_OBJECTS", "GIT_SHALLOW_FILE",
};

// References of one work tree; every other reference is shared.
constexpr std::string_view PER_WORKTREE_PREFIXES[] = {"refs/bisect/", "refs/worktree/", "refs/rewritten/"};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::optional<std::string> read_small(const fs::path& path) {
  auto text = platform::read_regular_file(path, platform::RECORD_FILE_MAX_BYTES, platform::FinalLink::Refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::file_type type_of(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// A folder named by a file's text ("gitdir: <path>", a commondir file):
// relative to `base`, resolved.
std::optional<fs::path> resolved_from(std::string_view text, const fs::path& base) {
  if (text.empty()) return std::nullopt;
  fs::path named = platform::path_from_utf8(text);
  std::error_code ec;
  fs::path resolved = fs::canonical(named.is_relative() ? base / named : named, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The git folder a ".git" file names ("gitdir: <path>", relative to the
// folder holding it).
std::optional<fs::path> gitfile_target(const fs::path& dot_git) {
  auto text = read_small(dot_git);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.starts_with("gitdir: ")) return std::nullopt;
  return resolved_from(line.substr(8), dot_git.parent_path());
}

// The value part of a key line: quotes and escapes undone, blanks outside
// quotes kept one for one inside the value and dropped at its ends, a
// comment cut off. Absent for an open quote, a continued line or an escape
// git refuses.
std::optional<std::string> config_value(std::string_view rest) {
  std::string value;
  bool quote = false;
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_space(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) break;
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      if (++i == rest.size()) return std::nullopt;  // a continued line
      switch (rest[i]) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'b': value += '\b'; break;
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        default: return std::nullopt;
      }
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += c;
  }
  if (quote) return std::nullopt;
  return value;
}

bool config_bool_false(const std::optional<std::string>& value) {
  if (!value) return false;  // a key alone is true
  const std::string v = ascii_lower(*value);
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

// A setting this reader's answers depend on: where the work tree is, the
// repository's format and extensions, the branches' upstreams and the
// remotes.
bool relevant_entry(const GitConfigEntry& e) {
  if (e.section == "core") return e.key == "worktree" || e.key == "bare" || e.key == "repositoryformatversion";
  return e.section == "extensions" || e.section == "branch" || e.section == "remote";
}

// git's own limit on nested includes.
constexpr int MAX_INCLUDE_DEPTH = 10;

// A configuration file's entries with its includes followed. An included
// file that sets nothing this reader depends on is passed over whatever its
// condition (the usual include of another identity), since git's answers
// here are the same with it or without it; one that does, or one that cannot
// be read surely, leaves the answer to git.
std::optional<Entries> read_config_file(const fs::path& file, int depth = 0) {
  if (depth > MAX_INCLUDE_DEPTH) return std::nullopt;
  auto text = read_small(file);
  if (!text) return std::nullopt;
  auto parsed = parse_git_config(*text);
  if (!parsed) return std::nullopt;
  Entries entries;
  for (GitConfigEntry& e : *parsed) {
    if (e.section != "include" && e.section != "includeif") {
      entries.push_back(std::move(e));
      continue;
    }
    if (e.key != "path") continue;
    if (!e.value || e.value->empty() || e.value->starts_with("%(")) return std::nullopt;
    fs::path included;
    if (e.value->starts_with("~/")) {
      auto home = platform::get_env_nonempty("HOME");
      if (!home) return std::nullopt;
      included = platform::path_from_utf8(*home) / platform::path_from_utf8(e.value->substr(2));
    } else {
      included = platform::path_from_utf8(*e.value);
      if (included.is_relative()) included = file.parent_path() / included;
    }
    if (!platform::entry_exists(included)) continue;  // git passes over a missing include
    auto inner = read_config_file(included, depth + 1);
    if (!inner) return std::nullopt;
    for (const GitConfigEntry& x : *inner)
      if (relevant_entry(x)) return std::nullopt;
  }
  return entries;
}

// The local configuration of a repository, when it holds nothing that moves
// the work tree, the references or the configuration elsewhere.
std::optional<Entries> plain_local_config(const fs::path& common_dir) {
  Entries entries;
  if (platform::entry_exists(common_dir / "config")) {
    auto read = read_config_file(common_dir / "config");
    if (!read) return std::nullopt;
    entries = std::move(*read);
  }
  for (const GitConfigEntry& e : entries) {
    if (e.section == "core" && e.key == "worktree") return std::nullopt;
    if (e.section == "core" && e.key == "bare" && !config_bool_false(e.value)) return std::nullopt;
    if (e.section == "core" && e.key == "repositoryformatversion" && e.value != "0" && e.value != "1")
      return std::nullopt;
    // Another reference store, a per-worktree configuration, or a format
    // this reader does not know.
    if (e.section == "extensions" && e.key != "objectformat") return std::nullopt;
  }
  return entries;
}

// HEAD of a git folder as git accepts it: "ref: refs/..." or an object id.
bool valid_head_file(const fs::path& head) {
  if (type_of(head) != fs::file_type::regular) return false;
  auto text = read_small(head);
  if (!text) return false;
  std::string_view t = trim(*text);
  if (t.starts_with("ref:")) return trim(t.substr(4)).starts_with("refs/");
  return is_full_object_id(t);
}

// The folder holding the shared parts of a git folder.
std::optional<fs::path> common_dir_of(const fs::path& git_dir) {
  const fs::path named = git_dir / "commondir";
  if (!platform::entry_exists(named)) return git_dir;
  auto text = read_small(named);
  if (!text) return std::nullopt;
  return resolved_from(trim(*text), git_dir);
}

// A git folder git would take: HEAD valid, objects and refs in its common
// folder, no reference table.
std::optional<fs::path> git_folder(const fs::path& git_dir) {
  if (!valid_head_file(git_dir / "HEAD")) return std::nullopt;
  auto common = common_dir_of(git_dir);
  if (!common) return std::nullopt;
  if (type_of(*common / "objects") != fs::file_type::directory) return std::nullopt;
  if (type_of(*common / "refs") != fs::file_type::directory) return std::nullopt;
  if (platform::entry_exists(*common / "reftable")) return std::nullopt;
  return common;
}

// A boolean variable as git reads it; absent for a value git would refuse.
std::optional<bool> env_bool(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value) return false;
  const std::string v = ascii_lower(*value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v.empty() || v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// The system configuration files: the one the variable names, else the one
// of git's prefix (a git built elsewhere than /usr reads it under its own).
std::optional<std::vector<fs::path>> system_config_files() {
  auto off = env_bool("GIT_CONFIG_NOSYSTEM");
  if (!off) return std::nullopt;
  if (*off) return std::vector<fs::path>{};
  if (auto named = platform::get_env("GIT_CONFIG_SYSTEM")) {
    if (named->empty()) return std::nullopt;
    return std::vector<fs::path>{platform::path_from_utf8(*named)};
  }
  auto git = platform::find_program("git");
  if (!git) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(*git, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files{"/etc/gitconfig"};
  const fs::path prefix = real.parent_path().parent_path();
  if (prefix != "/usr" && prefix != "/") files.push_back(prefix / "etc" / "gitconfig");
  return files;
}

// The configuration files git reads besides the repository's own, in its
// order: system, then global. Absent when unsure which.
std::optional<std::vector<fs::path>> outer_config_files() {
  auto files = system_config_files();
  if (!files) return std::nullopt;
  if (auto named = platform::get_env("GIT_CONFIG_GLOBAL")) {
    if (named->empty()) return std::nullopt;
    files->push_back(platform::path_from_utf8(*named));
    return files;
  }
  const auto home = platform::get_env("HOME");
  if (home && home->empty()) return std::nullopt;
  if (auto xdg = platform::get_env_nonempty("XDG_CONFIG_HOME"))
    files->push_back(platform::path_from_utf8(*xdg) / "git" / "config");
  else if (home)
    files->push_back(platform::path_from_utf8(*home) / ".config" / "git" / "config");
  if (home) files->push_back(platform::path_from_utf8(*home) / ".gitconfig");
  return files;
}

// Every configuration entry git would see in the repository, system first.
std::optional<Entries> all_config(const Entries& local) {
  auto files = outer_config_files();
  if (!files) return std::nullopt;
  Entries all;
  for (const fs::path& file : *files) {
    // The usual way to switch a configuration file off.
    if (file == "/dev/null" || !platform::entry_exists(file)) continue;
    auto entries = read_config_file(file);
    if (!entries) return std::nullopt;
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  all.insert(all.end(), local.begin(), local.end());
  return all;
}

// The remote-tracking reference a fetch refspec maps `ref` to: an empty text
// when it does not match, absent when the refspec is not one this reader
// follows.
std::optional<std::string> tracking_by(std::string_view spec, std::string_view ref) {
  if (spec.starts_with('+')) spec.remove_prefix(1);
  if (spec.starts_with('^')) return std::nullopt;
  auto colon = spec.find(':');
  if (colon == std::string_view::npos) return std::string();  // fetched, not stored
  std::string_view src = spec.substr(0, colon);
  std::string_view dst = spec.substr(colon + 1);
  if (dst.find(':') != std::string_view::npos) return std::nullopt;
  if (dst.empty()) return std::string();
  const auto stars = [](std::string_view s) { return std::count(s.begin(), s.end(), '*'); };
  if (!dst.starts_with("refs/")) return std::nullopt;
  if (stars(src) == 0 && stars(dst) == 0) return src == ref ? std::string(dst) : std::string();
  if (stars(src) != 1 || stars(dst) != 1) return std::nullopt;
  const auto star = src.find('*');
  std::string_view head = src.substr(0, star);
  std::string_view tail = src.substr(star + 1);
  if (ref.size() < head.size() + tail.size() || !ref.starts_with(head) || !ref.ends_with(tail)) return std::string();
  std::string_view middle = ref.substr(head.size(), ref.size() - head.size() - tail.size());
  const auto dst_star = dst.find('*');
  return std::string(dst.substr(0, dst_star)) + std::string(middle) + std::string(dst.substr(dst_star + 1));
}

}  // namespace

bool is_full_object_id(std::string_view text) { return (text.size() == 40 || text.size() == 64) && is_lower_hex(text); }

bool is_valid_ref_name(std::string_view name) {
  if (name == "@") return false;
  std::size_t components = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('/'), name.size());
    const std::string_view component = name.substr(0, end);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
    char last = '\0';
    for (char c : component) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) return false;
      switch (c) {
        case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
          return false;
        case '.':
          if (last == '.') return false;
          break;
        case '{':
          if (last == '@') return false;
          break;
        default:
          break;
      }
      last = c;
    }
    ++components;
    if (end == name.size()) break;
    name.remove_prefix(end + 1);
  }
  return name.back() != '.' && components >= 2;
}

std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Entries entries;
  std::optional<std::string> section;
  std::optional<std::string> subsection;
  for (std::string_view line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    if (line[i] == '[') {
      ++i;
      std::string name;
      while (i < line.size() && (is_alnum(line[i]) || line[i] == '-')) name += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
      if (name.empty() || i == line.size()) return std::nullopt;
      subsection.reset();
      if (is_space(line[i])) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size() || line[i] != '"') return std::nullopt;
        std::string sub;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && ++i == line.size()) return std::nullopt;
          sub += line[i];
        }
        if (i == line.size()) return std::nullopt;
        ++i;
        subsection = std::move(sub);
      }
      // "[a.b]" is the old way of naming a subsection.
      if (i == line.size() || line[i] != ']') return std::nullopt;
      ++i;
      while (i < line.size() && is_space(line[i])) ++i;
      if (i < line.size() && line[i] != '#' && line[i] != ';') return std::nullopt;
      section = std::move(name);
      continue;
    }
    if (!section || !std::isalpha(static_cast<unsigned char>(line[i]))) return std::nullopt;
    std::string key;
    while (i < line.size() && (is_alnum(line[i]) || line[i] == '-')) key += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
    while (i < line.size() && is_space(line[i])) ++i;
    GitConfigEntry entry{*section, subsection, std::move(key), std::nullopt};
    if (i < line.size() && line[i] == '=') {
      auto value = config_value(line.substr(i + 1));
      if (!value) return std::nullopt;
      entry.value = std::move(*value);
    } else if (i < line.size() && line[i] != '#' && line[i] != ';') {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<RepoFiles::Lookup> RepoFiles::look_up(const fs::path& folder) {
  for (const char* name : GIT_STEERING_VARIABLES)
    if (platform::get_env(name)) return std::nullopt;
  // Without git every answer of git is none.
  if (!platform::find_program("git")) return std::nullopt;
  std::error_code ec;
  const fs::path start = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto start_id = platform::file_identity(start);
  if (!start_id) return std::nullopt;
  for (fs::path f = start;; f = f.parent_path()) {
    // git stops at the edge of the file system it started on.
    auto id = platform::file_identity(f);
    if (!id || id->device != start_id->device) return std::nullopt;
    const fs::path dot_git = f / ".git";
    const fs::file_type type = type_of(dot_git);
    if (type == fs::file_type::directory || type == fs::file_type::regular) {
      fs::path git_dir = dot_git;
      if (type == fs::file_type::regular) {
        auto named = gitfile_target(dot_git);
        if (!named) return std::nullopt;
        git_dir = std::move(*named);
      }
      auto common = git_folder(git_dir);
      if (!common) return std::nullopt;
      // git refuses a repository of another user.
      for (const fs::path& p : {f, dot_git, git_dir, *common})
        if (!platform::owned_by_effective_user(p)) return std::nullopt;
      auto local = plain_local_config(*common);
      if (!local) return std::nullopt;
      RepoFiles repo;
      repo.top_ = f;
      repo.git_dir_ = std::move(git_dir);
      repo.common_dir_ = std::move(*common);
      repo.local_config_ = std::move(*local);
      return Lookup{true, std::move(repo)};
    }
    if (type != fs::file_type::not_found) return std::nullopt;
    // A folder that is itself a git folder (a bare repository, the inside of
    // a .git folder): git would take it.
    if (platform::entry_exists(f / "HEAD")) return std::nullopt;
    if (f == f.parent_path()) return Lookup{false, std::nullopt};
  }
}

const std::optional<std::map<std::string, std::string, std::less<>>>& RepoFiles::packed() {
  if (packed_) return *packed_;
  packed_.emplace(std::map<std::string, std::string, std::less<>>{});
  const fs::path file = common_dir_ / "packed-refs";
  if (!platform::entry_exists(file)) return *packed_;
  auto text = platform::read_regular_file(file, platform::TEXT_FILE_MAX_BYTES, platform::FinalLink::Refuse);
  if (!text) return *packed_ = std::nullopt;
  bool first = true;
  for (std::string_view line : split_lines(*text)) {
    const bool header = first && line.starts_with("# pack-refs with:");
    first = false;
    if (header || line.empty() || (line.starts_with('^') && is_full_object_id(line.substr(1)))) continue;
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || !is_full_object_id(line.substr(0, blank)) ||
        !line.substr(blank + 1).starts_with("refs/"))
      return *packed_ = std::nullopt;
    (**packed_)[std::string(line.substr(blank + 1))] = std::string(line.substr(0, blank));
  }
  return *packed_;
}

RepoFiles::RefValue RepoFiles::ref(std::string_view refname) {
  // A name git refuses is no reference to git, and no path to walk here.
  if (!is_valid_ref_name(refname)) return {};
  bool own = false;
  for (std::string_view prefix : PER_WORKTREE_PREFIXES) own = own || refname.starts_with(prefix);
  const fs::path loose = (own ? git_dir_ : common_dir_) / platform::path_from_utf8(refname);
  switch (type_of(loose)) {
    case fs::file_type::regular: {
      auto text = read_small(loose);
      if (!text) return {};
      std::string_view value = trim(*text);
      if (!is_full_object_id(value)) return {};  // a symbolic reference, or damage
      return {Presence::Present, std::string(value)};
    }
    case fs::file_type::not_found:
    case fs::file_type::directory:  // git reads past a folder to packed-refs
      break;
    default:
      return {};
  }
  const auto& packed_refs = packed();
  if (!packed_refs) return {};
  auto it = packed_refs->find(refname);
  if (it == packed_refs->end()) return {Presence::Absent, {}};
  return {Presence::Present, it->second};
}

bool RepoFiles::short_name_unambiguous(std::string_view name) {
  // `--abbrev-ref` prints the short name only when no other rule of
  // rev-parse would read it as another reference.
  for (const fs::path& dir : {git_dir_, common_dir_})
    if (platform::entry_exists(dir / platform::path_from_utf8(name))) return false;
  const std::string n(name);
  for (const std::string& other : {"refs/" + n, "refs/tags/" + n, "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"})
    if (ref(other).presence != Presence::Absent) return false;
  return true;
}

std::optional<HeadState> RepoFiles::head() {
  const fs::path file = git_dir_ / "HEAD";
  if (type_of(file) != fs::file_type::regular) return std::nullopt;
  auto text = read_small(file);
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (is_full_object_id(t)) return HeadState{std::string(t), "HEAD", std::nullopt};
  if (!t.starts_with("ref:")) return std::nullopt;
  std::string_view target = trim(t.substr(4));
  constexpr std::string_view BRANCHES = "refs/heads/";
  // git reads a HEAD naming a reference it refuses as no branch at all.
  if (!target.starts_with(BRANCHES) || !is_valid_ref_name(target)) return std::nullopt;
  RefValue value = ref(target);
  if (value.presence != Presence::Present) return std::nullopt;  // an unborn branch, or doubt
  std::string_view short_name = target.substr(BRANCHES.size());
  if (!short_name_unambiguous(short_name)) return std::nullopt;
  return HeadState{std::move(value.commit), std::string(short_name), std::string(target)};
}

std::optional<std::string> RepoFiles::commit_of(std::string_view refname) {
  RefValue value = ref(refname);
  if (value.presence != Presence::Present) return std::nullopt;
  return std::move(value.commit);
}

std::optional<std::string> RepoFiles::upstream_of(std::string_view branch_ref) {
  constexpr std::string_view BRANCHES = "refs/heads/";
  if (!branch_ref.starts_with(BRANCHES)) return std::nullopt;
  const std::string branch(branch_ref.substr(BRANCHES.size()));
  auto config = all_config(local_config_);
  if (!config) return std::nullopt;
  std::optional<std::string> remote;
  std::optional<std::string> merge;
  for (const GitConfigEntry& e : *config) {
    if (e.section != "branch" || e.subsection != branch) continue;
    if ((e.key == "remote" || e.key == "merge") && !e.value) return std::nullopt;
    if (e.key == "remote") remote = e.value;           // the last one counts
    if (e.key == "merge" && !merge) merge = e.value;   // the first one is the upstream
  }
  if (!remote || !merge) return std::string();
  if (*remote == "." || !merge->starts_with("refs/")) return std::nullopt;
  // A remote's name becomes a path below; git takes only one that fits in a
  // reference name.
  if (!is_valid_ref_name("refs/remotes/" + *remote + "/x")) return std::nullopt;
  // Remotes described by the files of git's first years.
  for (const char* legacy : {"remotes", "branches"})
    if (platform::entry_exists(common_dir_ / legacy / platform::path_from_utf8(*remote))) return std::nullopt;
  for (const GitConfigEntry& e : *config) {
    if (e.section != "remote" || e.subsection != *remote || e.key != "fetch") continue;
    if (!e.value) return std::nullopt;
    auto tracking = tracking_by(*e.value, *merge);
    if (!tracking) return std::nullopt;
    if (!tracking->empty()) return tracking;
  }
  return std::string();
}

bool RepoFiles::plain_history() {
  if (platform::entry_exists(common_dir_ / "shallow") || platform::entry_exists(common_dir_ / "info" / "grafts"))
    return false;
  std::error_code ec;
  const fs::path replace = common_dir_ / "refs" / "replace";
  if (platform::entry_exists(replace) && !fs::is_empty(replace, ec)) return false;
  if (ec) return false;
  const auto& packed_refs = packed();
  if (!packed_refs) return false;
  auto it = packed_refs->lower_bound(std::string_view("refs/replace/"));
  return it == packed_refs->end() || !std::string_view(it->first).starts_with("refs/replace/");
}

bool origin_in_repo_config(const fs::path& worktree) {
  auto git_dir = gitfile_target(worktree / ".git");
  if (!git_dir) return false;
  auto common = common_dir_of(*git_dir);
  if (!common) return false;
  auto text = read_small(*common / "config");
  if (!text) return false;
  auto entries = parse_git_config(*text);
  if (!entries) return false;
  for (const GitConfigEntry& e : *entries)
    if (e.section == "remote" && e.subsection == "origin") return true;
  return false;
}

}  // namespace kiv
