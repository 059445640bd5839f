#pragma once
// The routers of a two-slice context text into the tracked store: the
// `<live-context>` slice to live_context.md in the Self's agent worktree, the
// `<project-context>` slice to <self id>.md in the worktree of the Self's
// project, each file then committed on its own.
//
// route_two_slice_with_precedence puts the precedence marker into every file
// it writes and lets the route guard hold back an "llm" write over a young
// "direct" one; the two plain routers write the slice text alone.
//
// Every write replaces the whole file atomically while the worktree's files
// lock is held (the guard's read included), so that a reader never sees half
// a file and no write lands while a sync has the worktree's changes put
// aside. The lock is let go before the commit, which takes it itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "base/result.hpp"

namespace kiv {

struct SliceWriteState {
  enum class Kind { Written, SkippedNoSlice, SkippedNoProjectName, IoError };
  Kind kind = Kind::SkippedNoSlice;
  std::string error{};  // IoError: which step failed, and why

  static SliceWriteState written() { return {Kind::Written, {}}; }
  static SliceWriteState skipped_no_slice() { return {Kind::SkippedNoSlice, {}}; }
  static SliceWriteState skipped_no_project_name() { return {Kind::SkippedNoProjectName, {}}; }
  static SliceWriteState io_error(std::string text) { return {Kind::IoError, std::move(text)}; }

  bool operator==(const SliceWriteState&) const = default;
  // The rendering of log lines: the variant's name; for IoError the name and
  // the text as a quoted, escaped literal: IoError("write x: denied").
  std::string debug() const;
};

struct RouteOutcome {
  SliceWriteState live;
  SliceWriteState project;

  bool operator==(const RouteOutcome&) const = default;
  // "RouteOutcome { live: Written, project: SkippedNoSlice }".
  std::string debug() const;
};

// Writes one slice file under the precedence rules: the guard judges an
// "llm" write (its line goes to standard error), "direct" always writes (and
// says so), any other source writes silently. `branch` is the worktree's
// branch, whose files lock covers the guard's read and the write; a lock not
// had in time fails the write. Written, SkippedNoSlice (suppressed) or
// IoError "write <path>: <why>".
SliceWriteState write_slice_with_precedence(std::string_view self_id, std::string_view slice,
                                            const std::filesystem::path& path, std::string_view branch,
                                            std::string_view slice_body, std::string_view source);

// Routes both slices of `body`; a text with neither tag is the live slice
// whole. `trigger` and `short_text` make the commit subjects
// ("<trigger>: <self> live_context — <short>"). The project is the one of
// the Self's perch record's cwd. A commit's failure leaves its slice
// Written; no failure stops the other slice.
RouteOutcome route_two_slice_with_precedence(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                             std::string_view short_text, std::string_view source);

// The same without marker or guard: each file holds its slice alone.
RouteOutcome route_two_slice_outcome(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                     std::string_view short_text);

// The older plain router: every problem becomes a line on standard error.
// The project is the current folder's.
Result<void, std::string> route_two_slice(const AgentId& self_id, std::string_view body, std::string_view trigger,
                                          std::string_view short_text);

}  // namespace kiv
