#include "live/wrapper/touch.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "live/boot_spine.hpp"
#include "live/spine_notice.hpp"
#include "live/wrapper/supervisor_perch.hpp"
#include "live/wrapper/wrapper_log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "transport/delivery.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

// The longest wait on a running wrapper before the touch looks at its spine
// and the pid file again.
constexpr std::chrono::seconds WATCH_INTERVAL{1};
// While there is no running wrapper to wait on, how often the pid file is
// read for the next one.
constexpr std::chrono::milliseconds IDLE_LOOK{100};

class Touch {
 public:
  Touch(SpineIds ids, WrapperLog log) : ids_(std::move(ids)), log_(std::move(log)) {}

  int run();

 private:
  void line(std::string_view text) const { log_.line("touch: " + std::string(text)); }
  void report_death(platform::Pid pid);

  const SpineIds ids_;
  const WrapperLog log_;
};

int Touch::run() {
  PerchClaim claim = claim_supervisor_perch(ids_.touch, PerchState::Touch);
  if (claim.outcome == ClaimOutcome::Taken) {
    line(fmt::format("another touch of {} runs (pid {}): this one ends", ids_.self, claim.holder));
    return 0;
  }
  if (claim.outcome == ClaimOutcome::Failed) {
    line(fmt::format("cannot register the perch {}: {}", ids_.touch, claim.error));
    return 1;
  }
  // The spine that started it; a touch left without one (where no death
  // signal reaches it) ends.
  const auto own = platform::read_process(platform::current_pid());
  const platform::Pid spine = own ? own->parent : 0;
  line(fmt::format("watching the Dazeza wrapper of {} (pid {}, spine {})", ids_.self, platform::current_pid(), spine));

  // The last wrapper whose end was judged, and the one being watched.
  std::optional<platform::Pid> judged, watching;
  while (!platform::stop_requested()) {
    if (!platform::process_exists(spine)) {
      line("its spine is gone: the touch ends");
      break;
    }
    const auto pid = read_wrapper_pid(ids_.self);
    if (!pid || pid == judged) {
      (void)platform::sleep_unless_stopped(IDLE_LOOK);
      continue;
    }
    if (platform::is_own_process(*pid, WRAPPER_SUBCOMMAND, ids_.self)) {
      if (watching != pid) line(fmt::format("watching wrapper {}", *pid));
      watching = pid;
      if (platform::wait_for_process_end(*pid, WATCH_INTERVAL) != platform::ProcessWait::Ended) continue;
    } else if (platform::process_exists(*pid)) {
      // A process this program does not know for a wrapper (another program
      // file, or the pid given to another process): no end to judge.
      (void)platform::sleep_unless_stopped(IDLE_LOOK);
      continue;
    }
    // A stop of the touch comes before any stop of the wrapper (the spine
    // stops it first): an end seen after it is not judged.
    if (platform::stop_requested()) break;
    judged = pid;
    switch (judge_wrapper_end(ids_.self, *pid)) {
      case WrapperEnd::Successor: break;
      case WrapperEnd::NotADeath: line(fmt::format("wrapper {} ended as asked: no death", *pid)); break;
      case WrapperEnd::Death: report_death(*pid); break;
    }
  }
  leave_supervisor_perch(claim.folder, ids_.touch, claim.presence);
  line("the touch has left its perch");
  return 0;
}

void Touch::report_death(platform::Pid pid) {
  const DeliveryResult sent = deliver_to_perch(ids_.spine, ids_.touch, psyche_dead_notice(ids_.psyche));
  if (sent.outcome == DeliveryOutcome::Failed)
    line(fmt::format("wrapper {} died; the notice to {} failed: {}", pid, ids_.spine, sent.error));
  else
    line(fmt::format("wrapper {} died: notice sent to {}", pid, ids_.spine));
}

}  // namespace

WrapperEnd judge_wrapper_end(const AgentId& self_id, std::uint32_t ended) {
  auto dazeza = nested_perch_dir(self_id, psyche_id_of(self_id));
  for (int look = 0; look < 2; ++look) {
    if (look > 0 && !platform::sleep_unless_stopped(END_SETTLE)) return WrapperEnd::NotADeath;
    const auto named = read_wrapper_pid(self_id);
    if (!named) return WrapperEnd::NotADeath;
    if (*named != ended) return WrapperEnd::Successor;
    if (!dazeza || !platform::entry_exists(ready_file_at(*dazeza))) return WrapperEnd::NotADeath;
  }
  return WrapperEnd::Death;
}

ExitStatus run_touch_wrapper(const cli::Commands::TouchWrapper& command) {
  auto start = start_supervisor("_touch-wrapper", command.spine_id, command.touch_id);
  if (!start.ids) return start.status;
  return Touch(*start.ids, WrapperLog(start.log)).run();
}

}  // namespace kiv::wrapper
