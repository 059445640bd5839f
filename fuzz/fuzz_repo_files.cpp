// The repository read from its own files, and the facts kept beside it. The
// input is a tree of files: sections, each a line "==> <path>" and the text
// up to the next such line (a path ending in "/" is a folder), laid out in a
// folder of the fuzzer's own and asked what a session start asks from its
// "work" folder. What the reader answers is shaped as git's answers are, the
// same when asked twice; every configuration text reads again the same when
// written out; and the kept facts read what their file holds and keep what
// is put.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "platform/path_text.hpp"
#include "store/repo_facts.hpp"
#include "store/repo_files.hpp"

using namespace kiv;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view HEADER = "==> ";
constexpr std::size_t MAX_SECTIONS = 64;
constexpr std::size_t MAX_DEPTH = 16;
constexpr std::string_view FACTS = ".repo-facts.json";

struct Section {
  std::string_view name;
  std::string_view text;
};

std::vector<Section> sections_of(std::string_view input) {
  std::vector<Section> sections;
  std::size_t at = input.starts_with(HEADER) ? 0 : input.find("\n==> ");
  if (at != 0 && at != std::string_view::npos) ++at;
  while (at != std::string_view::npos && sections.size() < MAX_SECTIONS) {
    const std::size_t name_end = input.find('\n', at);
    const std::size_t body = name_end == std::string_view::npos ? input.size() : name_end + 1;
    std::size_t next = body;
    if (!input.substr(body).starts_with(HEADER)) {
      next = input.find("\n==> ", body);
      if (next != std::string_view::npos) ++next;
    }
    const std::size_t name_at = at + HEADER.size();
    sections.push_back({input.substr(name_at, std::min(name_end, input.size()) - name_at),
                        input.substr(body, next == std::string_view::npos ? std::string_view::npos : next - body)});
    at = next;
  }
  return sections;
}

// A path inside the tree: relative, no empty, "." or ".." component, no NUL.
bool inside_tree(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::size_t depth = 0;
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || ++depth > MAX_DEPTH) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The fuzzer's own folder, with the environment git's other configuration
// files would come from pointed into it.
const fs::path& root() {
  static const fs::path folder = [] {
    const fs::path& made = fuzz::scratch_folder();
    FUZZ_CHECK(::setenv("HOME", (made / "tree" / "home").c_str(), 1) == 0);
    FUZZ_CHECK(::setenv("GIT_CONFIG_NOSYSTEM", "1", 1) == 0);
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "XDG_CONFIG_HOME", "GIT_CEILING_DIRECTORIES",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_REPLACE_REF_BASE",
                             "GIT_GRAFT_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_SHALLOW_FILE"})
      FUZZ_CHECK(::unsetenv(name) == 0);
    return made;
  }();
  return folder;
}

// The sections laid out afresh under `tree`; a section whose place is taken
// (a folder where a file goes, or the reverse) is passed over.
void lay_out(const fs::path& tree, const std::vector<Section>& sections) {
  std::error_code ec;
  fs::remove_all(tree, ec);
  fs::create_directories(tree / "work", ec);
  FUZZ_CHECK(!ec);
  for (const Section& s : sections) {
    std::string_view name = s.name;
    const bool folder = name.ends_with('/');
    if (folder) name.remove_suffix(1);
    if (!inside_tree(name)) continue;
    const fs::path path = tree / platform::path_from_utf8(name);
    fs::create_directories(folder ? path : path.parent_path(), ec);
    if (ec || folder) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(s.text.data(), static_cast<std::streamsize>(s.text.size()));
  }
}

// ---- Configuration texts --------------------------------------------------------

bool lower_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string quoted(std::string_view text, bool value) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += value ? "\\n" : "\n"; break;
      case '\t': out += value ? "\\t" : "\t"; break;
      case '\b': out += value ? "\\b" : "\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The entries written out as git writes a configuration, every value quoted.
std::string config_text(const std::vector<GitConfigEntry>& entries) {
  std::string text;
  const GitConfigEntry* last = nullptr;
  for (const GitConfigEntry& e : entries) {
    if (last == nullptr || last->section != e.section || last->subsection != e.subsection) {
      text += "[" + e.section;
      if (e.subsection) text += " " + quoted(*e.subsection, false);
      text += "]\n";
    }
    text += "\t" + e.key;
    if (e.value) text += " = " + quoted(*e.value, true);
    text += "\n";
    last = &e;
  }
  return text;
}

bool same_entries(const std::vector<GitConfigEntry>& a, const std::vector<GitConfigEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const GitConfigEntry& x, const GitConfigEntry& y) {
    return x.section == y.section && x.subsection == y.subsection && x.key == y.key && x.value == y.value;
  });
}

void check_config(std::string_view text) {
  auto entries = parse_git_config(text);
  if (!entries) return;
  for (const GitConfigEntry& e : *entries) {
    FUZZ_CHECK(lower_name(e.section));
    FUZZ_CHECK(lower_name(e.key) && e.key[0] >= 'a' && e.key[0] <= 'z');
    if (e.subsection) FUZZ_CHECK(e.subsection->find('\n') == std::string::npos);
  }
  auto again = parse_git_config(config_text(*entries));
  FUZZ_CHECK(again && same_entries(*again, *entries));
}

// ---- The repository ----------------------------------------------------------------

// A reference name `git check-ref-format` takes: components neither empty,
// nor starting with '.', nor ending with ".lock"; no control character, DEL,
// blank or any of ~^:?*[\; no "..", no "@{"; not "@", no final '.'. The
// reader reports no branch git would refuse to read from HEAD.
bool git_takes_ref_name(std::string_view name) {
  if (name == "@" || name.ends_with('.') || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The reference names the tree holds: the loose files' names under a
// "refs/" folder, and the lines of packed-refs.
std::vector<std::string> named_refs(const std::vector<Section>& sections) {
  std::vector<std::string> names{"refs/heads/main", "refs/remotes/origin/main"};
  for (const Section& s : sections) {
    if (const std::size_t at = s.name.find("/refs/"); at != std::string_view::npos)
      names.emplace_back(s.name.substr(at + 1));
    if (!s.name.ends_with("packed-refs")) continue;
    std::string_view lines = s.text;
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      const std::string_view line = lines.substr(0, end);
      if (const std::size_t blank = line.find(' '); blank != std::string_view::npos)
        names.emplace_back(line.substr(blank + 1));
      lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    }
  }
  return names;
}

void check_repo(RepoFiles& repo, const fs::path& work, const std::vector<Section>& sections) {
  const std::string top = platform::utf8_of(repo.top());
  const std::string from = platform::utf8_of(work);
  FUZZ_CHECK(from == top || from.starts_with(top.ends_with('/') ? top : top + "/"));

  if (auto head = repo.head()) {
    FUZZ_CHECK(is_full_object_id(head->commit));
    if (head->branch_ref) {
      FUZZ_CHECK(head->branch_ref->starts_with("refs/heads/") && git_takes_ref_name(*head->branch_ref));
      FUZZ_CHECK(!head->short_name.empty() && "refs/heads/" + head->short_name == *head->branch_ref);
      FUZZ_CHECK(repo.commit_of(*head->branch_ref) == head->commit);
      if (auto upstream = repo.upstream_of(*head->branch_ref); upstream && !upstream->empty()) {
        FUZZ_CHECK(upstream->starts_with("refs/"));
        if (auto commit = repo.commit_of(*upstream)) FUZZ_CHECK(is_full_object_id(*commit));
      }
    } else {
      FUZZ_CHECK(head->short_name == "HEAD");
    }
    auto again = repo.head();
    FUZZ_CHECK(again && again->commit == head->commit && again->short_name == head->short_name &&
               again->branch_ref == head->branch_ref);
  }
  for (const std::string& name : named_refs(sections)) {
    if (auto commit = repo.commit_of(name)) FUZZ_CHECK(is_full_object_id(*commit));
    if (auto upstream = repo.upstream_of(name); upstream && !upstream->empty())
      FUZZ_CHECK(name.starts_with("refs/heads/") && upstream->starts_with("refs/"));
  }
  (void)repo.plain_history();
}

// ---- The kept facts ----------------------------------------------------------------

void check_facts(const fs::path& file, const std::string& key) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(file, ec).type();
  if (type != fs::file_type::regular && type != fs::file_type::not_found) return;
  json::Json before = json::Json::object();
  if (auto text = fuzz::read_whole(file))
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) before = std::move(*parsed);

  KeptFacts kept(file);
  for (const auto& [k, v] : before.items()) {
    const std::string* text = json::as_string(v);
    FUZZ_CHECK(kept.get(k) == (text != nullptr ? std::optional<std::string>(*text) : std::nullopt));
    if (text != nullptr) (void)parse_decimal(*text, UINT64_MAX);
  }
  const bool had = json::find(before, key) != nullptr;
  kept.put(key, "Round the cart's total once");
  FUZZ_CHECK(kept.get(key) == "Round the cart's total once");
  kept.save();

  KeptFacts again(file);
  FUZZ_CHECK(again.get(key) == "Round the cart's total once");
  auto text = fuzz::read_whole(file);
  FUZZ_CHECK(text.has_value());
  auto after = json::parse(*text);
  FUZZ_CHECK(after && after->is_object());
  FUZZ_CHECK(after->size() == std::min(MAX_KEPT_FACTS, before.size() + (had ? 0 : 1)));
  // The fact put is the newest; the older ones that stay keep their values,
  // in their order.
  std::vector<std::string> order;
  std::string newest;
  for (const auto& [k, v] : after->items()) {
    newest = k;
    if (k == key) continue;
    const json::Json* old = json::find(before, k);
    FUZZ_CHECK(old != nullptr && *old == v);
    order.push_back(k);
  }
  std::vector<std::string> old_order;
  for (const auto& [k, v] : before.items())
    if (std::find(order.begin(), order.end(), k) != order.end()) old_order.push_back(k);
  FUZZ_CHECK(order == old_order);
  FUZZ_CHECK(newest == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Section> sections = sections_of(input);
  const fs::path tree = root() / "tree";
  lay_out(tree, sections);
  for (const Section& s : sections) check_config(s.text);

  const fs::path work = tree / "work";
  std::string key = "count " + platform::utf8_of(tree) + " a..b";
  if (auto lookup = RepoFiles::look_up(work)) {
    if (lookup->inside) {
      RepoFiles& repo = *lookup->repo;
      check_repo(repo, work, sections);
      if (auto head = repo.head()) key = "subject " + platform::utf8_of(repo.common_dir()) + " " + head->commit;
    }
    (void)origin_in_repo_config(work);
  }
  check_facts(tree / std::string(FACTS), key);
  return 0;
}
