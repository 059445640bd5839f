/*
 * Assembles the text a new session receives for a Self: the memory format, the stamp from the
 * live_context.md front matter, the current stamp with commit counts, a drift directive, the
 * stored body, the project slice and the pending drop-file sections. Each pending drop file is
 * first appended once to live_context.md under the worktree files lock and only then to the
 * payload. Repeated downloads therefore neither duplicate a section nor lose it. The front-matter
 * parser, the pulse-log stripper and the suppression-marker paths serve this assembly and are also
 * exposed to other callers.
 */
#include "live/context_payload.hpp"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "base/id_validate.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "live/self_id.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "store/context_file.hpp"
#include "store/project_names.hpp"
#include "store/repo_facts.hpp"
#include "store/tracked.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Matched only at the start of a line by strip_pulse_log. The prefix stops before the generation,
// so the heading of every generation matches.
constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";

struct PendingKind {
  std::string_view kind;
  std::string_view heading;
};
// This order is the order of the pending sections in the live file and in the payload: commune
// before signoff.
constexpr std::array<PendingKind, 2> PENDING_KINDS{{{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}}};

// Keys are lower-case ASCII letters and underscores only. A key such as "headSha" or "head-sha"
// makes the parser reject the whole front matter.
bool is_yaml_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Two optional stamp fields differ when one is absent and the other is not,
// or both are present and unequal.
bool drifted(const Stamp& stored, const Stamp& current) {
  // The project is not compared here because the caller checks it first, so drift means the same
  // project on another branch, head or machine.
  return stored.branch != current.branch || stored.head_sha != current.head_sha || stored.machine != current.machine;
}

// When the drop file was written, as local time with its offset; now when
// that cannot be read.
// Appends `section` to the live file unless the file holds it already,
// holding the agent worktree's files lock over the read and the write. True
// when appended.
Result<bool, std::string> append_once(const fs::path& live_file, std::string_view branch, const std::string& section) {
  // The lock is taken before the read so that no other download or sync can change the file
  // between reading it and rewriting it, which could drop a section or add it twice.
  auto held = lock_worktree_files(branch);
  if (!held) return Err{files_lock_missed(branch)};
  std::error_code ec;
  fs::create_directories(live_file.parent_path(), ec);  // a failure shows in the write
  std::string text;
  if (auto read = platform::read_text_file(live_file)) {
    text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return Err{read.error().message()};
  }
  // Every download runs this while the drop file waits for the Dazeza: the
  // section is appended the first time only.
  if (text.find(section) != std::string::npos) return false;
  text += section;
  if (auto written = atomic_write_string(live_file, text); !written) return Err{written.error().message()};
  return true;
}

}  // namespace

const std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

std::optional<std::string> download_payload(const AgentId& self_id) {
  auto agent = agent_worktree_path(self_id);
  if (!agent) return std::nullopt;
  std::string payload;
  bool content = false;

  // A memformat or live context that is not valid UTF-8 is left out as if it were absent.
  if (auto memformat = platform::read_text_file(*agent / "memformat.xml"); memformat && is_valid_utf8(*memformat)) {
    payload.append("<memformat>\n").append(*memformat).append("</memformat>\n\n");
    content = true;
  }

  // The stored stamp and the body come from one read of the file.
  std::optional<Stamp> stored;
  std::optional<std::string> body;
  if (auto raw = platform::read_text_file(*agent / "live_context.md"); raw && is_valid_utf8(*raw)) {
    // The stamp is absent when the front matter is missing, unclosed or malformed; the body is
    // still used in that case.
    stored = parse_yaml_frontmatter_text(*raw);
    body = strip_precedence_marker(std::move(*raw));
  }
  if (stored) payload.append("<psyche-stamp").append(event_attrs(*stored)).append("/>\n");

  // Every session start of a live Self comes here: read from the project's
  // files where they answer surely, git only where they do not.
  const CurrentStamp here = current_stamp(stored ? stored->head_sha : std::nullopt);
  const Stamp& current = here.stamp;
  payload += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n", event_attrs(current),
                         here.commits_since.value_or(0), here.commits_unpulled.value_or(0));
  // The directive needs a stored stamp whose project equals the current one, a differing branch,
  // head or machine, and no suppression marker for this Self and project. A change of project
  // alone gives no directive.
  if (stored && stored->project == current.project && drifted(*stored, current) &&
      !is_suppressed(self_id, current.project))
    payload += DRIFT_DIRECTIVE;

  if (body) {
    // The front matter is removed from the body because its stamp already appears as the
    // psyche-stamp element above.
    payload += strip_frontmatter(*body);
    content = true;
  }

  // The slice comes from <project worktree>/<self id>.md. The element naming the project is
  // written only when that slice can be read.
  if (auto name = first_current_repo_name()) {
    if (auto project = project_worktree_path(*name)) {
      if (auto slice = read_context_body_stripped(*project / (std::string(self_id) + ".md"))) {
        payload.append("<project-context-resolved name=\"").append(*name).append("\"/>\n").append(*slice);
        content = true;
      }
    }
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Pending sections need the current folder and are skipped when it cannot be read.
  if (!ec && append_pending_sections(payload, cwd, self_id)) content = true;
  // The stamps and the directive alone never count as content, so a Self with nothing stored gets
  // no payload.
  if (!content) return std::nullopt;
  return payload;
}

std::optional<std::string> download_payload_for_injection(const AgentId& self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t at = 0;
  // Only line starts are checked, so a heading in mid-line is ignored. Example: "body\n\n## Pulse
  // Log (gen 3)\n…" matches at offset 6; "body\n\n" is trimmed to "body" and returned as "body\n".
  while (at < text.size()) {
    if (text.substr(at).starts_with(PULSE_LOG_HEADING)) {
      std::string out(trim_end_unicode(text.substr(0, at)));
      out += '\n';
      return out;
    }
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string(text);
}

std::optional<Stamp> parse_yaml_frontmatter(const fs::path& file) {
  auto text = platform::read_text_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_yaml_frontmatter_text(*text);
}

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
  auto length = closed_front_matter_length(text);
  if (!length) return std::nullopt;
  // The block lies between the opening "---\n" and the closing "\n---\n".
  const std::size_t close = *length - 5;
  // A front matter with no lines gives an empty block, hence no machine or project and no stamp.
  std::string_view block = close > 4 ? text.substr(4, close - 4) : std::string_view{};
  std::optional<std::string> machine;
  std::optional<std::string> project;
  Stamp stamp;
  while (true) {
    auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty()) {
      auto colon = line.find(": ");
      // Any non-empty line without ": ", or with a key that fails is_yaml_key, rejects the whole
      // front matter. Unknown well-formed keys are skipped.
      if (colon == std::string_view::npos || !is_yaml_key(line.substr(0, colon))) return std::nullopt;
      std::string_view key = line.substr(0, colon);
      std::string value = unquote_yaml_value(line.substr(colon + 2));
      if (key == "machine") machine = std::move(value);
      else if (key == "project") project = std::move(value);
      else if (key == "branch") stamp.branch = std::move(value);
      else if (key == "head_sha") stamp.head_sha = std::move(value);
      else if (key == "head_subject") stamp.head_subject = std::move(value);
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  // Machine and project are required; branch, head_sha and head_subject stay unset when they are
  // missing.
  if (!machine || !project) return std::nullopt;
  stamp.machine = std::move(*machine);
  stamp.project = std::move(*project);
  return stamp;
}

std::string unquote_yaml_value(std::string_view value) {
  // A value shorter than two characters, or not wrapped in double quotes at both ends, comes back
  // unchanged. Single quotes are not treated as quoting.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  // An escaped backslash is set aside first, so that "\\" before a quote is
  // never read as an escaped quote.
  std::string inner = replace_all(value.substr(1, value.size() - 2), "\\\\", std::string_view("\0", 1));
  inner = replace_all(inner, "\\\"", "\"");
  return replace_all(inner, std::string_view("\0", 1), "\\");
}

std::string_view strip_frontmatter(std::string_view text) {
  auto length = closed_front_matter_length(text);
  return length ? text.substr(*length) : text;
}

bool append_pending_sections(std::string& payload, const fs::path& project_folder, const AgentId& self_id) {
  (void)ensure_agent_worktree(self_id);
  auto agent = agent_worktree_path(self_id);
  if (!agent) return false;
  const fs::path live_file = *agent / "live_context.md";
  const std::string branch = agent_branch(self_id);
  bool added = false;
  for (const PendingKind& pending : PENDING_KINDS) {
    const fs::path drop = drop_file_path(project_folder, self_id, pending.kind);
    // The project's file: a FIFO or a device there must neither hang the
    // download nor fill its memory.
    auto text = platform::read_regular_file(drop, MAX_DROP_FILE_BYTES, platform::FinalLink::Follow);
    if (!text) {
      // Only an oversized file is reported. A missing drop file, the usual case, and any other
      // read failure are skipped silently.
      if (text.error() == std::errc::file_too_large)
        kiv_warn(
            fmt::format("psyche-download: pending {} drop file {} is over 16 MiB; not appended (drop file left "
                        "in place)",
                        pending.kind, platform::utf8_of(drop)));
      continue;
    }
    // A drop file that is not valid UTF-8 is skipped without a warning and stays in place.
    if (!is_valid_utf8(*text)) continue;
    std::string section = fmt::format("\n## {} (written {})\n", pending.heading, drop_file_written_time(drop));
    section += *text;
    // The trailing line feed keeps the next section's heading on a line of its own.
    if (!section.ends_with('\n')) section += '\n';
    auto appended = append_once(live_file, branch, section);
    if (!appended) {
      kiv_warn(
          fmt::format("psyche-download: failed to append pending {} for {} to {}: {} (drop file retained for "
                      "retry)",
                      pending.kind, self_id, platform::utf8_of(live_file), appended.error()));
      continue;
    }
    // Held already: the stored body shows it.
    if (!*appended) continue;
    // Keeps the section's leading line feed from joining an unfinished last line of the payload.
    if (!payload.empty() && payload.back() != '\n') payload += '\n';
    payload += section;
    added = true;
  }
  return added;
}

fs::path drop_file_path(const fs::path& project_folder, const AgentId& self_id, std::string_view kind) {
  // Example: project folder /p, Self ana and kind commune give /p/.claude/ana-commune.md.
  return project_folder / ".claude" / fmt::format("{}-{}.md", self_id, kind);
}

std::string drop_file_written_time(const fs::path& drop) {
  std::error_code ec;
  auto when = fs::last_write_time(drop, ec);
  if (ec) return platform::now_local_iso8601();
  // The file-clock time is converted to system time and floored to whole seconds before it is
  // formatted.
  auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(when)).time_since_epoch();
  return platform::local_iso8601_at(secs.count());
}

PathResult suppressions_dir() {
  auto dir = joined(qor_home(), "suppressions");
  if (dir) {
    std::error_code ec;
    // Errors are ignored here; a missing folder shows up later as a failed write or as an absent
    // marker.
    fs::create_directories(*dir, ec);
  }
  return dir;
}

std::optional<fs::path> suppression_marker_path(const AgentId& self_id, const IdName& project) {
  auto dir = suppressions_dir();
  if (!dir) return std::nullopt;
  // A double underscore separates the Self id from the project; for example, Self ana and project
  // web give ana__web.marker.
  return *dir / fmt::format("{}__{}.marker", self_id, project);
}

bool is_suppressed(const AgentId& self_id, std::string_view project) {
  // The project comes from the stamp of the current folder.
  auto name = validate_id_chars(project);
  if (!name) return false;
  auto marker = suppression_marker_path(self_id, *name);
  std::error_code ec;
  return marker && fs::exists(*marker, ec);
}

ExitStatus run_live_psyche_download(const cli::LiveCommands::PsycheDownload& command) {
  auto self_id = settle_self_id("psyche-download", command.self_id);
  if (!self_id) return self_id.error();
  if (auto home = qor_home(); !home) return stop_with(home.error());
  auto payload = download_payload(*self_id);
  // Nothing goes to standard output in this case. The error line begins with the hyphenated
  // NO-CONTEXT token.
  if (!payload) return error_line(std::string(NO_CONTEXT_PREFIX) + self_id->str() + " (no stored context)");
  // Written raw with fwrite so that the payload, pulse log included, goes out byte for byte.
  std::fwrite(payload->data(), 1, payload->size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
