/*
 * Handles file_drop events in the wrapper loop. handle_file_drop_arm recognises the opener, parses
 * the kind and path, and hands them to a dispatcher; the wrapper's dispatcher calls
 * process_file_drop. That function checks the path, reads the file together with its version, and
 * routes a commune's tagged slices or a signoff's text directly. It then resumes the Dazeza, or
 * runs the final session for a signoff written since the wrapper started. The drop is deleted only
 * after that succeeds, and only if the file's version has not changed since it was read.
 */
#include "live/wrapper/file_drop_arm.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "base/two_slice.hpp"
#include "live/commune.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/cadence.hpp"
#include "live/wrapper/claude_run.hpp"
#include "live/wrapper/classify.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "store/stamp.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// Kept equal to the 80 characters that the header promises for commune subjects.
constexpr std::size_t COMMUNE_SUBJECT_CHARS = 80;

// Adapts WrapperState to the dispatcher interface: dispatching goes to process_file_drop and
// logging goes to the wrapper log.
class WrapperDropDispatcher final : public FileDropDispatcher {
 public:
  explicit WrapperDropDispatcher(WrapperState& state) : state_(state) {}
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
    return process_file_drop(state_, kind, path);
  }
  void log_line(std::string_view line) override { state_.log.line(line); }

 private:
  WrapperState& state_;
};

// Only an IoError on either slice counts as a failure; a slice that was skipped or unchanged does
// not.
bool io_failed(const RouteOutcome& outcome) {
  return outcome.live.kind == SliceWriteState::Kind::IoError ||
         outcome.project.kind == SliceWriteState::Kind::IoError;
}

// Puts gen_start in nanoseconds so that it can be compared with a file's modified_ns.
std::int64_t nanos_since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

void route_commune(const WrapperState& state, std::string_view body) {
  auto outcome = route_inbound_commune_body(state.self_id, body, "direct");
  if (!outcome) {
    // A body without tags would replace the whole stored context before the
    // Dazeza has judged it; the Dazeza writes it in its own words.
    state.log.line("[FILE-DROP] no slice tags; left to the Dazeza");
    return;
  }
  const std::string live = outcome->live.debug(), project = outcome->project.debug();
  state.log.line(fmt::format("[FILE-DROP] route_inbound_commune_body for {} (commune-inbound; live={}, project={})",
                             state.self_id, live, project));
  // A failed route is only logged; the commune envelope still goes to the Dazeza afterwards.
  if (io_failed(*outcome))
    state.log.line(
        fmt::format("[FILE-DROP] route failed for {} (commune continues): live={} project={}", state.self_id, live,
                    project));
}

// A final message is the Self's own last word: stored before the final
// session, which may fail, as `live signoff -m` stores it.
void route_signoff(const WrapperState& state, std::string_view body) {
  const RouteOutcome outcome = route_two_slice_signoff(state.self_id, body);
  state.log.line(fmt::format("[FILE-DROP] signoff routed directly for {}: live={} project={}", state.self_id,
                             outcome.live.debug(), outcome.project.debug()));
}

// Deletes the drop file when it is still the one read; a file the Self
// wrote again meanwhile is kept for the event that announces it.
void delete_drop(const WrapperState& state, std::string_view kind, std::string_view path,
                 const platform::FileVersion& read, std::string_view note = "deleted") {
  const fs::path file = platform::path_from_utf8(path);
  // The file is kept only when a version can be read and it differs from the one read. If the
  // version cannot be read, for instance because the file is gone, the code goes on to remove.
  if (auto now = platform::file_version(file); now && *now != read) {
    state.log.line(fmt::format("[FILE-DROP] kept kind={} path={} (changed during the run)", kind, path));
    return;
  }
  std::error_code ec;
  if (fs::remove(file, ec)) {
    state.log.line(fmt::format("[FILE-DROP] consumed kind={} path={} ({})", kind, path, note));
  } else {
    // remove returns false with no error when nothing was there, so the log would otherwise show
    // an empty error.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    state.log.line(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
  }
}

}  // namespace

std::string_view outcome_name(FileDropOutcome outcome) {
  switch (outcome) {
    case FileDropOutcome::Miss: return "Miss";
    case FileDropOutcome::Continue: return "Continue";
    case FileDropOutcome::BreakLoop: return "BreakLoop";
  }
  // Reached only for a value outside the three enumerators.
  return "Miss";
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg) {
  // Without the opener the arm stays silent, so ordinary messages add nothing to the log.
  if (!has_file_drop_opener(msg)) return FileDropOutcome::Miss;
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  auto event = parse_file_drop_event(msg);
  if (!event) {
    dispatcher.log_line(
        fmt::format("[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch", msg.size()));
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", event->kind, event->path));
  return dispatcher.dispatch_drop(event->kind, event->path);
}

FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view msg) {
  WrapperDropDispatcher dispatcher(state);
  return handle_file_drop_arm(dispatcher, msg);
}

// The checks run in order, and the first failure gives the reason. With self "s1" and kind
// "commune", "/p/.claude/s1-commune.md" passes if no link lies on the way, while
// "/p/x/../.claude/s1-commune.md" is refused as a dot component.
std::optional<std::string> drop_path_refusal(std::string_view self_id, std::string_view kind, std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return "backslash in path";
  const fs::path file = platform::path_from_utf8(path);
  if (!file.is_absolute()) return "not absolute";
  for (const fs::path& part : file)
    if (part == "." || part == "..") return "dot component";
  if (file.parent_path().filename() != ".claude") return "folder not named .claude";
  if (file.filename() != fmt::format("{}-{}.md", self_id, kind)) return "not this Self's drop file";
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) return "cannot be resolved: " + ec.message();
  // weakly_canonical resolves links in the part of the path that exists, so a link or a doubled
  // separator makes the native strings differ.
  if (canonical.native() != file.native()) return "not canonical (a link or an extra separator on the way)";
  return std::nullopt;
}

FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind, std::string_view path) {
  // A refusal gives Miss, so the same text is offered to the next arm and nothing on disk is
  // touched.
  if (auto refusal = drop_path_refusal(state.self_id, kind, path)) {
    state.log.line(fmt::format("[FILE-DROP] refused kind={} path={} ({})", kind, path, *refusal));
    return FileDropOutcome::Miss;
  }
  // The file-name check accepts any kind, so other kinds reach this point and are left on disk.
  if (kind != "commune" && kind != "signoff") {
    state.log.line(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return FileDropOutcome::Continue;
  }
  auto read = platform::read_regular_file_versioned(platform::path_from_utf8(path), DROP_FILE_MAX_BYTES,
                                                    platform::FinalLink::Refuse);
  // not_a_directory is also treated as gone: a parent folder on the path has become something
  // else.
  if (!read && (read.error() == std::errc::no_such_file_or_directory || read.error() == std::errc::not_a_directory)) {
    state.log.line(fmt::format(
        "[FILE-DROP] dropped kind={} path={} (file gone \u2014 consumed prior iteration or stale spool duplicate)", kind,
        path));
    return FileDropOutcome::Continue;
  }
  std::string error = read ? std::string() : read.error().message();
  if (read && !is_valid_utf8(read->text)) error = "stream did not contain valid UTF-8";
  // Both read failures and non-UTF-8 text leave the file in place, so a later event can retry it.
  if (!error.empty()) {
    state.log.line(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, error));
    return FileDropOutcome::Continue;
  }
  const std::string& body = read->text;
  const platform::FileVersion& version = read->version;
  const bool signoff = kind == "signoff";

  // A blank signoff gets no run and no final session, so the loop goes on rather than ending.
  if (signoff && trim_unicode(body).empty()) {
    state.log.line(fmt::format("[FILE-DROP] skipped kind=signoff path={} (empty body - no LLM round-trip)", path));
    delete_drop(state, kind, path, version, "empty body, deleted");
    delete_more_done_sentinel(state);
    return FileDropOutcome::Continue;
  }

  // One timestamp and one stamp are taken so that the routed slices and the envelope carry the
  // same time.
  const std::string timestamp = platform::format_timestamp();
  const Stamp here = stamp();
  // The commune is routed before the run, so its tagged slices are stored even if the resume
  // fails.
  if (!signoff) route_commune(state, body);
  const std::string envelope = signoff ? compose_init_signoff_payload(state.self_id, timestamp, here, body)
                                       : compose_commune_envelope(timestamp, here, body);
  // A signoff written before this process started belongs to an earlier
  // generation (or a predecessor of a handoff): it is shared, not obeyed.
  const bool init_stale = version.modified_ns < nanos_since_epoch(state.gen_start);

  // Stays 0 on the final-session path, so a signoff drop is deleted after final_session whatever
  // that run gave.
  int exit_code = 0;
  FileDropOutcome outcome = FileDropOutcome::Continue;
  if (signoff && !init_stale) {
    route_signoff(state, body);
    state.log.line(fmt::format(
        "[FILE-DROP] kind=signoff path={} normal-flow (mtime >= gen_start); routing via final_session for graceful "
        "shutdown",
        path));
    final_session(state, envelope);
    outcome = FileDropOutcome::BreakLoop;
  } else {
    if (signoff)
      state.log.line(fmt::format(
          "[FILE-DROP] kind=signoff path={} init-stale (mtime < gen_start); sharing with Dazeza, NOT tearing down",
          path));
    exit_code = resume_session_with_exit(state, envelope).exit_code;
  }

  // Any non-zero code keeps the file, including -1 for a run that was stopped, timed out or never
  // started, and the outcome is still Continue.
  if (exit_code == 0) {
    delete_drop(state, kind, path, version);
    delete_more_done_sentinel(state);
  } else {
    state.log.line(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                               exit_code));
  }
  return outcome;
}

std::string commune_subject(std::string_view body) {
  return first_text_line(body, COMMUNE_SUBJECT_CHARS, "commune-inbound");
}

std::optional<RouteOutcome> route_inbound_commune_body(const AgentId& self_id, std::string_view body,
                                                       std::string_view source) {
  const std::string text(body);
  // Either tag on its own is enough. With neither, nothing is written, and the caller leaves the
  // body for the Dazeza to judge.
  if (!extract_tag(text, "live-context") && !extract_tag(text, "project-context")) return std::nullopt;
  return route_two_slice_with_precedence(self_id, body, "commune-inbound", commune_subject(body), source);
}

}  // namespace kiv::wrapper
