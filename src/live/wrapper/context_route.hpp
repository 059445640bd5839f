#pragma once
// After each `claude` run the Dazeza has (re)written its Self's
// live_context.md with two envelopes, <live-context> and <project-context>;
// the wrapper routes the file into the two slices of the tracked store.
// When the project envelope is missing although the turn showed the Dazeza
// its project context and the Self's project can be named, the Dazeza is
// resumed once with a corrective prompt and the file judged again. A guard
// on the wrapper's state keeps the corrective run's own routing from asking
// a second time.
//
// The file is judged as it stands at each call: no time stamp, size or
// content is kept between calls.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/id_validate.hpp"
#include "live/wrapper/wrapper_log.hpp"

namespace kiv::wrapper {

struct Routed {
  bool project_written = false;
  bool live_written = false;
  bool operator==(const Routed&) const = default;
};
struct SkippedNoFile {
  bool operator==(const SkippedNoFile&) const = default;
};
struct SkippedNoProjectSlice {
  bool operator==(const SkippedNoProjectSlice&) const = default;
};
struct SkippedReentrancyGuard {
  bool operator==(const SkippedReentrancyGuard&) const = default;
};
struct RouteIoError {
  std::string text;
  bool operator==(const RouteIoError&) const = default;
};
// The corrective run happened and the file then had its project envelope;
// what routing it gave.
struct Respawned {
  Routed inner;
  bool operator==(const Respawned&) const = default;
};
struct MalformedRetryExhausted {
  bool operator==(const MalformedRetryExhausted&) const = default;
};

using RouteLiveCtxOutcome = std::variant<Routed, SkippedNoFile, SkippedNoProjectSlice, SkippedReentrancyGuard,
                                         RouteIoError, Respawned, MalformedRetryExhausted>;

// How the routing reaches the Dazeza for its corrective turn.
class ResumeRespawnDispatcher {
 public:
  virtual ~ResumeRespawnDispatcher() = default;
  // The answer (absent when the run printed nothing) and the exit code.
  virtual std::pair<std::optional<std::string>, int> resume(std::string_view prompt) = 0;
};

// Sets the in-flight flag back to false when the routing call that set it
// ends, however it ends.
class ReentrancyGuardSentinel {
 public:
  explicit ReentrancyGuardSentinel(bool& in_flight) : in_flight_(in_flight) {}
  ~ReentrancyGuardSentinel() { in_flight_ = false; }
  ReentrancyGuardSentinel(const ReentrancyGuardSentinel&) = delete;
  ReentrancyGuardSentinel& operator=(const ReentrancyGuardSentinel&) = delete;

 private:
  bool& in_flight_;
};

// What the routing needs of the wrapper: the Self, the wrapper's in-flight
// flag and its log.
struct RouteTarget {
  const AgentId& self_id;
  bool& in_flight;
  const WrapperLog& log;
};

// The corrective prompt for the Self's file.
std::string corrective_prompt(std::string_view self_id);

// Routes agents/<self>/live_context.md (see above). `last_prompt` is what
// the run just finished was given on standard input; without it (the final
// run) no corrective run follows.
RouteLiveCtxOutcome route_live_context_md_if_changed(const RouteTarget& target,
                                                     const std::optional<std::string>& last_prompt,
                                                     ResumeRespawnDispatcher& dispatcher);

}  // namespace kiv::wrapper
