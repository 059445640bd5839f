#pragma once
// `_spine-wrapper <self>-spine <self>-touch`: the spine of a live agent. It
// serves its perch as a listener does (its messages taken from frame, spool
// and inbox), keeps its touch (`_touch-wrapper`) running as its child, and
// on a death notice of its own Self's Dazeza ("PSYCHE_DEAD: <self>-psyche")
// starts the Dazeza's wrapper again through the start path of `live revive`,
// keeping the Dazeza's session where its wrapper-state file allows (on the
// first try only: a wrapper that did not come up with it may have died of
// it, and the tries after it start a fresh session). A notice
// is acted on only while the Self is present and no wrapper of it runs, so a
// notice from anyone, at any time, starts no second wrapper.
//
// The storm bound: a wrapper that ends before its first pass is revived at
// most MAX_FAILED_REVIVALS times within REVIVAL_WINDOW; then the Self is told
// once, by a message, and the spine revives no more until the window has
// passed or a wrapper runs again. A wrapper that came up and ended later is
// a new death, and the count starts over.
//
// It ends when the Self is gone (for ORPHAN_GRACE, as the wrapper's orphan
// check judges), which a signoff brings about too, and on a stop request
// (`live stop`); then it stops its touch and leaves its perch. On a newer
// installed program it stops its touch and becomes that program in its own
// process, where the system allows (POSIX); on Windows it keeps its program
// until it ends.

#include <chrono>
#include <cstddef>
#include <deque>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv::wrapper {

inline constexpr std::size_t MAX_FAILED_REVIVALS = 3;
inline constexpr std::chrono::minutes REVIVAL_WINDOW{10};

// The storm bound's count.
class RevivalBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a revival may start at `now`: fewer than MAX_FAILED_REVIVALS
  // failed within REVIVAL_WINDOW before it.
  bool may_revive(Clock::time_point now);
  // A revival whose wrapper ended before its first pass.
  void failed(Clock::time_point now);
  // A wrapper came up (or runs again): the count starts over.
  void came_up();
  // True the first time after may_revive said no, until the count starts
  // over: the Self is told once.
  bool tell_once();

 private:
  std::deque<Clock::time_point> failures_;
  bool told_ = false;
};

ExitStatus run_spine_wrapper(const cli::Commands::SpineWrapper& command);

}  // namespace kiv::wrapper
