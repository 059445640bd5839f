#include "store/session_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "store/sync.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_NAME = "sessions.log";

std::optional<SessionEntry> parse_row(std::string_view line) {
  auto r = json::RecordReader::of_text(line, {"ts", "session_uuid", "trigger"});
  if (!r) return std::nullopt;
  SessionEntry row;
  r->text("ts", row.ts);
  r->text("session_uuid", row.session_uuid);
  r->text("trigger", row.trigger);
  if (!r->ok()) return std::nullopt;
  return row;
}

// The log's text; a missing file is empty. Bytes that are not UTF-8 are an
// error rather than rows silently dropped by the rewrite.
Result<std::string, TrackedError> read_log(const fs::path& path) {
  auto text = platform::read_regular_file(path, platform::TEXT_FILE_MAX_BYTES, platform::FinalLink::Refuse);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return Err{TrackedError::io_error(text.error())};
  }
  if (!is_valid_utf8(*text)) return Err{TrackedError::io_error(std::make_error_code(std::errc::illegal_byte_sequence))};
  return std::move(*text);
}

// An agent's log opened for one rewrite: the worktree ensured, the files
// lock held (writers of one log are separate processes, and each rewrite
// must start from the file as it stands), and the text read.
struct OpenLog {
  fs::path worktree;
  fs::path path;
  platform::FileLock lock;
  std::string text;
};

Result<OpenLog, TrackedError> open_log(const AgentId& agent_id) {
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return Err{worktree.error()};
  auto lock = lock_worktree_files(agent_branch(agent_id));
  if (!lock) return Err{lock_timed_out()};
  fs::path path = *worktree / LOG_NAME;
  auto text = read_log(path);
  if (!text) return Err{text.error()};
  return OpenLog{*worktree, std::move(path), std::move(*lock), std::move(*text)};
}

}  // namespace

std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger) {
  json::Json row = json::Json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  return json::dump_compact(row) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  for (std::string_view line : split_lines(text))
    if (auto row = parse_row(line)) rows.push_back(std::move(*row));
  return rows;
}

bool validate_trigger(std::string_view trigger) {
  return trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff";
}

Result<void, TrackedError> append_session_entry(const AgentId& agent_id, std::string_view session_uuid,
                                                std::string_view trigger) {
  if (!validate_trigger(trigger)) return Err{TrackedError::invalid_trigger(trigger)};
  auto log = open_log(agent_id);
  if (!log) return Err{log.error()};
  std::vector<SessionEntry> rows = parse_session_lines(log->text);
  const std::string now = platform::now_iso_utc();
  bool found = false;
  for (auto& row : rows) {
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});
  std::string out;
  for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
  if (auto written = atomic_write_string(log->path, out); !written)
    return Err{TrackedError::io_error(written.error())};
  return {};
}

Result<void, TrackedError> seal_and_rotate(const AgentId& agent_id, std::uint32_t generation) {
  fs::path worktree;
  {
    // Held from the read to the emptying: a row added in between would
    // otherwise be emptied away without having been committed.
    auto log = open_log(agent_id);
    if (!log) return Err{log.error()};
    worktree = log->worktree;
    if (trim(log->text).empty()) return {};  // also no file: the agent's first boot
    auto committed = commit_in_worktree(worktree, {std::string(LOG_NAME)},
                                        fmt::format("sessions: {} seal gen {}", agent_id, generation),
                                        TrailerScope::Agent, GIT_QUERY_TIMEOUT, log->lock);
    if (!committed) return committed;
    if (auto emptied = atomic_write_string(log->path, ""); !emptied)
      return Err{TrackedError::io_error(emptied.error())};
  }
  // The sync takes the worktree's files lock itself while it puts changes
  // aside, so it runs after ours is released.
  sync::sync_after_commit(agent_branch(agent_id), worktree);
  return {};
}

}  // namespace kiv
