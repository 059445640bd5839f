/*
 * Splits a context text into its live and project slices, writes each slice to its own file in a
 * tracked worktree and commits it there. route parses the text, names the project only when a
 * project slice exists, and runs route_slot for each present slice, live first. route_slot ensures
 * the worktree, writes through write_locked under the files lock and commits only a written file.
 * Each slot ends as a SliceRun whose Step the three public routers translate: two of them into
 * SliceWriteState values through state_of, the plain one into lines on standard error.
 */
#include "context/slice_router.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "base/two_slice.hpp"
#include "context/precedence.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "store/project_names.hpp"
#include "store/stamp.hpp"
#include "store/tracked.hpp"
#include "store/tracked_commit.hpp"
#include "store/tracked_locks.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LIVE_FILE = "live_context.md";

// How far one slice got. The three routers report the same steps in their
// own words.
enum class Step {
  NoSlice,    // the payload has no such slice
  NoProject,  // project slot: the project cannot be named
  EnsureFailed,
  Suppressed,  // the route guard held an "llm" write back
  WriteFailed,
  Written,
};

// Result of one slot: only the fields named beside the reached Step are filled, the rest stay
// empty.
struct SliceRun {
  Step step = Step::NoSlice;
  std::string project{};  // project slot: the project routed into
  fs::path file{};        // the file written, or meant
  std::string error{};    // EnsureFailed: the store's error; WriteFailed: why
  std::optional<TrackedError> commit_error{};  // Written, but the commit failed
};

// Both slots of one routing; a slot whose slice is absent keeps the default NoSlice.
struct Routed {
  SliceRun live;
  SliceRun project;
};

// Which way route names the project: from the Self's recorded cwd, or as the first of the names
// derived for the current folder.
enum class ProjectFrom { SelfRecord, CurrentFolder };

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

// Writes `text` (with the marker of `source`, when there is one) as the whole
// file, holding the worktree's files lock over the guard's read and the
// write.
SliceRun write_locked(std::string_view self_id, std::string_view slice, const fs::path& path, std::string_view branch,
                      std::string_view text, std::optional<std::string_view> source) {
  SliceRun run;
  run.file = path;
  // The lock lives until this function returns, so it covers both the guard's read of the current
  // file and the write below; a lock not obtained fails the write without touching the file.
  auto held = lock_worktree_files(branch);
  if (!held) {
    run.step = Step::WriteFailed;
    run.error = files_lock_missed(branch);
    return run;
  }
  std::string content;
  if (source) {
    // Only an llm write is judged: the marker of the current file content, the Self and the slice
    // decide whether this write may replace it.
    if (*source == SOURCE_LLM) {
      // A file that cannot be read, or is not text, carries no marker.
      std::string existing;
      if (auto read = platform::read_text_file(path); read && is_valid_utf8(*read)) existing = std::move(*read);
      RouteGuardDecision decision = evaluate_route_guard(parse_precedence_marker(existing), self_id, slice);
      // The decision's log line is printed whether the write proceeds or is held back.
      print_line(decision.log_line);
      if (decision.suppress) {
        run.step = Step::Suppressed;
        return run;
      }
    } else if (*source == SOURCE_DIRECT) {
      print_line(fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (source=direct; always writes)", self_id,
                             slice));
    }
    // Every given source, llm, direct or any other, gets its marker prepended; only an absent
    // source writes the bare text.
    content = prepend_precedence_marker(text, *source);
  } else {
    content = std::string(text);
  }
  // On failure the error's message becomes run.error and the step is WriteFailed.
  if (auto written = atomic_write_string(path, content); !written) {
    run.step = Step::WriteFailed;
    run.error = written.error().message();
    return run;
  }
  run.step = Step::Written;
  return run;
}

// What one routing writes and commits with.
struct Routing {
  const AgentId& self_id;
  std::string_view trigger;
  std::string_view short_text;
  std::optional<std::string_view> source;  // absent: plain, no marker
  // Where the routing process stands, for the trailers of both commits:
  // taken once, when the first slice is written.
  std::optional<Stamp> here{};
};

// One slot: its worktree made sure of once, the file written, and a written
// file committed in that same worktree.
SliceRun route_slot(Routing& routing, WorktreeKind kind, std::string_view name, const std::string& text) {
  const AgentId& self_id = routing.self_id;
  const bool agent = kind == WorktreeKind::Agent;
  auto worktree = agent ? ensure_agent_worktree(self_id) : ensure_project_worktree(name);
  if (!worktree) {
    SliceRun run;
    run.step = Step::EnsureFailed;
    run.error = worktree.error().display();
    return run;
  }
  const std::string branch = agent ? agent_branch(self_id) : project_branch(name);
  // Example: for Self id a1 the live slot writes live_context.md in a1's agent worktree and the
  // project slot writes a1.md in the project's worktree.
  const std::string file = agent ? std::string(LIVE_FILE) : self_id.str() + ".md";
  SliceRun run = write_locked(self_id, agent ? "live" : "project", *worktree / file, branch, text, routing.source);
  // Suppressed and WriteFailed stop here: nothing is committed unless the file was written.
  if (run.step != Step::Written) return run;
  const std::string subject =
      compose_commit_subject(routing.trigger, self_id, agent ? "live_context" : "project_context", routing.short_text);
  // Taken only on the first successful write, so the second slot reuses that stamp and a routing
  // that writes nothing never takes one.
  if (!routing.here) routing.here = stamp();
  auto committed = commit_ensured_payload(*worktree, branch, agent ? TrailerScope::Agent : TrailerScope::Project,
                                          {file}, subject, *routing.here);
  // A failed commit does not undo the write: the step stays Written and the error is kept in
  // commit_error.
  if (!committed) run.commit_error = committed.error();
  return run;
}

Routed route(const AgentId& self_id, std::string_view body, std::string_view trigger, std::string_view short_text,
             std::optional<std::string_view> source, ProjectFrom project_from) {
  const TwoSlice slices = parse_two_slice(std::string(body));
  Routing routing{self_id, trigger, short_text, source};
  Routed routed;
  if (slices.live) routed.live = route_slot(routing, WorktreeKind::Agent, self_id, *slices.live);
  if (slices.project) {
    std::optional<std::string> project;
    if (project_from == ProjectFrom::SelfRecord) {
      project = resolve_self_project_name_via_info_cwd(self_id);
    } else if (auto names = derive_current_repo_names(); !names.empty()) {
      project = std::move(names.front());
    }
    if (!project) {
      // Nothing was attempted: no worktree, no file, an empty project field.
      routed.project.step = Step::NoProject;
    } else {
      routed.project = route_slot(routing, WorktreeKind::Project, *project, *slices.project);
      // Set after route_slot returns, because assigning its fresh SliceRun would otherwise
      // overwrite the name.
      routed.project.project = std::move(*project);
    }
  }
  return routed;
}

// The state of one slot, the failed step's text made by `write_text`.
template <class WriteText>
SliceWriteState state_of(const SliceRun& run, std::string_view ensure_step, WriteText&& write_text) {
  // A held-back write reports as SkippedNoSlice, as if the slice had been absent. EnsureFailed
  // text is the step and the error, e.g. ensure_agent_worktree: <error>; WriteFailed text comes
  // from the caller's write_text, so each router words it its own way.
  switch (run.step) {
    case Step::NoSlice:
    case Step::Suppressed:
      return SliceWriteState::skipped_no_slice();
    case Step::NoProject:
      return SliceWriteState::skipped_no_project_name();
    case Step::EnsureFailed:
      return SliceWriteState::io_error(fmt::format("{}: {}", ensure_step, run.error));
    case Step::WriteFailed:
      return SliceWriteState::io_error(write_text(run));
    case Step::Written:
      return SliceWriteState::written();
  }
  // Reached only for a Step value outside the enumerators.
  return SliceWriteState::skipped_no_slice();
}

std::string_view kind_name(SliceWriteState::Kind kind) {
  switch (kind) {
    case SliceWriteState::Kind::Written:
      return "Written";
    case SliceWriteState::Kind::SkippedNoSlice:
      return "SkippedNoSlice";
    case SliceWriteState::Kind::SkippedNoProjectName:
      return "SkippedNoProjectName";
    case SliceWriteState::Kind::IoError:
      return "IoError";
  }
  return "IoError";
}

}  // namespace

std::string SliceWriteState::debug() const {
  // Only IoError carries its text, formatted with fmt's debug specifier so it appears quoted and
  // escaped.
  if (kind == Kind::IoError) return fmt::format("IoError({:?})", error);
  return std::string(kind_name(kind));
}

std::string RouteOutcome::debug() const {
  return fmt::format("RouteOutcome {{ live: {}, project: {} }}", live.debug(), project.debug());
}

SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice, const fs::path& path,
                                            std::string_view branch, std::string_view slice_body,
                                            std::string_view source) {
  // write_locked yields only WriteFailed, Suppressed or Written, so the empty ensure step is never
  // printed.
  SliceRun run = write_locked(self_id, slice, path, branch, slice_body, source);
  return state_of(run, "",
                  [](const SliceRun& r) { return fmt::format("write {}: {}", platform::utf8_of(r.file), r.error); });
}

RouteOutcome route_two_slice_with_precedence(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                             std::string_view short_text, std::string_view source) {
  Routed routed = route(self_id, body, trigger, short_text, source, ProjectFrom::SelfRecord);
  // One lambda serves both slots, naming the path, e.g. write /w/live_context.md: <why>.
  auto write_text = [](const SliceRun& r) { return fmt::format("write {}: {}", platform::utf8_of(r.file), r.error); };
  return {state_of(routed.live, "ensure_agent_worktree", write_text),
          state_of(routed.project, "ensure_project_worktree", write_text)};
}

RouteOutcome route_two_slice_outcome(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                     std::string_view short_text) {
  // With no source there is no marker and no route guard, so Suppressed cannot occur; the write
  // texts name the file kind rather than its path.
  Routed routed = route(self_id, body, trigger, short_text, std::nullopt, ProjectFrom::SelfRecord);
  return {state_of(routed.live, "ensure_agent_worktree",
                   [](const SliceRun& r) { return fmt::format("write live_context.md: {}", r.error); }),
          state_of(routed.project, "ensure_project_worktree",
                   [](const SliceRun& r) { return fmt::format("write project file: {}", r.error); })};
}

Result<void, std::string> route_two_slice(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                          std::string_view short_text) {
  Routed routed = route(self_id, body, trigger, short_text, std::nullopt, ProjectFrom::CurrentFolder);
  const std::string& self = self_id.str();
  const SliceRun& live = routed.live;
  // Suppressed cannot occur without a source and NoProject only concerns the project slot, so
  // Written and those pass silently.
  switch (live.step) {
    case Step::NoSlice:
      print_line(fmt::format(
          "route_two_slice: psyche output missing <live-context> slice for {}; preserving existing live_context.md",
          self));
      break;
    case Step::EnsureFailed:
      print_line(fmt::format("route_two_slice: ensure_agent_worktree({}) failed: {} (skipping live slot)", self,
                             printable(live.error)));
      break;
    case Step::WriteFailed:
      print_line(fmt::format("route_two_slice: write live_context.md for {} failed: {} (continuing)", self,
                             live.error));
      break;
    default:
      break;
  }
  // Checked apart from the step, since a slot can be Written and still have failed to commit.
  if (live.commit_error)
    print_line(fmt::format("route_two_slice: commit_agent_payload for {} failed: {} (payload on disk)", self,
                           live.commit_error->display()));
  const SliceRun& project = routed.project;
  // NoSlice and NoProject for the project slot are not reported; only ensure and write failures
  // are.
  switch (project.step) {
    case Step::EnsureFailed:
      print_line(fmt::format("route_two_slice: ensure_project_worktree({}) failed: {} (skipping project slot)",
                             project.project, project.error));
      break;
    case Step::WriteFailed:
      print_line(fmt::format("route_two_slice: write project file {} failed: {} (continuing)",
                             platform::utf8_of(project.file), project.error));
      break;
    default:
      break;
  }
  if (project.commit_error)
    print_line(fmt::format("route_two_slice: commit_project_payload for {}/{} failed: {} (payload on disk)",
                           project.project, self, project.commit_error->display()));
  // Always succeeds: each failure has already been printed.
  return {};
}

}  // namespace kiv
