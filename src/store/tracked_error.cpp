/*
 * Builds TrackedError values of each kind and renders them for users (display) or in a tagged form
 * (debug). from_git maps the git runner's errors onto these kinds. Its one side effect is a
 * warning on standard error the first time git cannot be started in the process.
 */
#include "store/tracked_error.hpp"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>

namespace kiv {
namespace {

// exchange returns the former value, so only the first caller, in any thread, sees false and
// prints.
std::atomic<bool> git_unavailable_warned{false};

}  // namespace

TrackedError TrackedError::io_error(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
TrackedError TrackedError::git_failed(std::string text) { return {.kind = Kind::GitFailed, .text = std::move(text)}; }
TrackedError TrackedError::invalid_id(std::string_view id) { return {.kind = Kind::InvalidId, .text = std::string(id)}; }
TrackedError TrackedError::worktree_failed(std::string text) {
  return {.kind = Kind::WorktreeFailed, .text = std::move(text)};
}
TrackedError TrackedError::invalid_trigger(std::string_view trigger) {
  return {.kind = Kind::InvalidTrigger, .text = std::string(trigger)};
}
TrackedError TrackedError::stopped(const Stop& stop) { return {.kind = Kind::Stop, .text = stop.message}; }

TrackedError TrackedError::from_git(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      if (!git_unavailable_warned.exchange(true))
        std::fputs("WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n",
                   stderr);
      return {.kind = Kind::GitUnavailable};
    case GitError::Kind::Timeout:
      // A timeout keeps no git output, only this fixed text.
      return git_failed("git timed out");
    case GitError::Kind::Nonzero:
      return git_failed(error.stderr_text);
    case GitError::Kind::Io:
      return io_error(error.io);
  }
  // Reached only for a kind value outside the enumerators; it falls back to a generic I/O error,
  // as display and debug do.
  return io_error(std::make_error_code(std::errc::io_error));
}

std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return fmt::format("git failed: {}", text);
    case Kind::Io:
      return fmt::format("io error: {}", io.message());
    case Kind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text);
    case Kind::WorktreeFailed:
      return fmt::format("worktree add failed: {}", text);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text);
    case Kind::Stop:
      return text;
  }
  return "io error";
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      // {:?} has fmt print the text quoted, with special characters escaped.
      return fmt::format("GitFailed({:?})", text);
    case Kind::Io:
      return fmt::format("Io({})", io.message());
    case Kind::InvalidId:
      return fmt::format("InvalidId({:?})", text);
    case Kind::WorktreeFailed:
      return fmt::format("WorktreeFailed({:?})", text);
    case Kind::InvalidTrigger:
      return fmt::format("InvalidTrigger({:?})", text);
    case Kind::Stop:
      return fmt::format("Stop({:?})", text);
  }
  return "Io";
}

}  // namespace kiv
