#pragma once
// The gate of the stop signals around a wait, shared by the POSIX
// implementations of the platform layer (never included outside
// src/platform).

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kiv::platform {

// Holds the stop signals back while a wait loop looks at the stop flag, and
// lets them through only inside its waits (ppoll), so that a request coming
// between the look and the wait still ends the wait at once. A child's wait
// lets through what the caller let through; a stop wait lets the stop
// signals through whatever the caller held.
class StopSignalGate {
 public:
  enum class Inside { AsCaller, StopsOpen };

  explicit StopSignalGate(bool active, Inside inside = Inside::AsCaller) : active_(active) {
    if (!active_) return;
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, &outside_);
    inside_ = outside_;
    if (inside == Inside::StopsOpen)
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&inside_, sig);
  }
  ~StopSignalGate() {
    if (active_) ::pthread_sigmask(SIG_SETMASK, &outside_, nullptr);
  }
  StopSignalGate(const StopSignalGate&) = delete;
  StopSignalGate& operator=(const StopSignalGate&) = delete;

  int wait(pollfd* fds, nfds_t n, std::chrono::nanoseconds left) const {
    left = std::max(left, std::chrono::nanoseconds::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    return ::ppoll(fds, n, &ts, active_ ? &inside_ : nullptr);
  }

 private:
  bool active_;
  sigset_t outside_{};
  sigset_t inside_{};
};

}  // namespace kiv::platform
