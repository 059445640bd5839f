#include "live/wrapper/spine.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/captured_text.hpp"
#include "base/text.hpp"
#include "live/boot_spine.hpp"
#include "live/spine_notice.hpp"
#include "live/start.hpp"
#include "live/wrapper/main_loop.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/state.hpp"
#include "live/wrapper/supervisor_perch.hpp"
#include "live/wrapper/touch.hpp"
#include "live/wrapper/wrapper_log.hpp"
#include "platform/atomic_write.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/handoff_target.hpp"
#include "registry/perch_files.hpp"
#include "transport/delivery.hpp"
#include "transport/listener.hpp"
#include "transport/receiver.hpp"

namespace kiv::wrapper {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The longest the spine waits for a message before it looks at the Self, its
// touch and a newer program again.
constexpr std::chrono::milliseconds LOOK_INTERVAL{1000};
// A touch that ended is started again no sooner than this after its start.
constexpr std::chrono::seconds TOUCH_RESTART_PAUSE{2};
// How long a touch asked to end has before it is forced.
constexpr std::chrono::seconds TOUCH_STOP_GRACE{2};
// Between two revivals of a wrapper that did not come up.
constexpr std::chrono::seconds REVIVAL_RETRY_PAUSE{1};
// How long a revived wrapper has to begin its first pass; one still running
// then is taken to have come up. How often its log is looked at meanwhile.
constexpr std::chrono::seconds FIRST_PASS_WAIT{20};
constexpr std::chrono::milliseconds FIRST_PASS_LOOK{20};
// How long the end of the spine may spend storing the frames of connections
// already queued on its socket.
constexpr std::chrono::milliseconds BACKLOG_GRACE{2000};
// The most of a revived wrapper's log read to find its first pass.
constexpr std::size_t FIRST_PASS_LOG_BYTES = std::size_t{1} << 20;
// The most of what a revival's start prints that the log takes; the start
// prints a few lines.
constexpr std::size_t START_OUTPUT_BYTES = 64 * 1024;

// The program file for the spine's children: the one this process runs.
fs::path own_program_for_children() {
  return program_for_children(platform::current_executable().value_or(fs::path("/proc/self/exe")));
}

bool log_shows_first_pass(const fs::path& log) {
  auto text = platform::read_regular_file(log, FIRST_PASS_LOG_BYTES, platform::FinalLink::Refuse);
  return text && text->find(FIRST_PASS_LINE) != std::string::npos;
}

void remove_own_pid_file(const AgentId& self) {
  auto pid_file = spine_pid_path(self);
  if (!pid_file || read_pid_file(*pid_file) != platform::current_pid()) return;
  std::error_code ec;
  fs::remove(*pid_file, ec);
}

enum class Revival { CameUp, Failed };

class Spine {
 public:
  Spine(SpineIds ids, WrapperLog log, bool handoff_off)
      : ids_(std::move(ids)), log_(std::move(log)), handoff_off_(handoff_off) {}

  // The spine's run, from the claim of its perch to its end; its exit status.
  int run();
  // The newer program file this process is to become once the run has let
  // go of its perch; absent when the run ended otherwise.
  const std::optional<fs::path>& successor() const { return successor_; }

 private:
  bool start(int& status);
  void look();
  void keep_touch();
  void start_touch();
  void stop_touch();
  void handle(const Incoming& message);
  void revive();
  Revival revive_once(bool keep_session);
  ExitStatus start_logged(const StartRequest& request);
  Revival await_first_pass(platform::Pid pid);
  void tell_self();
  void release_for_successor();
  void finish();

  const SpineIds ids_;
  const WrapperLog log_;
  bool handoff_off_;
  fs::path folder_;
  fs::path self_perch_;
  std::optional<platform::PresenceLock> presence_;
  std::optional<Listener> listener_;
  std::optional<Receiver> receiver_;
  std::optional<platform::LineChild> touch_;
  std::optional<Clock::time_point> touch_started_;
  RevivalBound bound_;
  std::size_t revivals_ = 0;
  bool self_gone_ = false;
  std::optional<fs::path> successor_;
};

int Spine::run() {
  int status = 0;
  if (!start(status)) return status;
  while (!platform::stop_requested()) {
    look();
    if (self_gone_ || successor_ || platform::stop_requested()) break;
    (void)receiver_->store_frames(*listener_);
    std::vector<Incoming> batch = receiver_->begin_pass(std::nullopt);
    for (Incoming& message : batch) {
      if (!receiver_->still_wanted(message)) continue;
      handle(message);
      receiver_->settle(message);
    }
    receiver_->end_pass();
    if (!batch.empty()) continue;
    if (listener_->wait(Clock::now() + LOOK_INTERVAL) == platform::WaitOutcome::TimedOut) receiver_->rest();
  }
  if (successor_) {
    release_for_successor();
    return 0;
  }
  if (platform::stop_requested()) log_.line("stop requested: the spine ends");
  finish();
  return 0;
}

bool Spine::start(int& status) {
  PerchClaim claim = claim_supervisor_perch(ids_.spine, PerchState::Spine);
  if (claim.outcome == ClaimOutcome::Taken) {
    log_.line(fmt::format("another spine of {} runs (pid {}): this one ends", ids_.self, claim.holder));
    status = 0;
    return false;
  }
  if (claim.outcome == ClaimOutcome::Failed) {
    log_.line(fmt::format("cannot register the perch {}: {}", ids_.spine, claim.error));
    status = 1;
    return false;
  }
  folder_ = std::move(claim.folder);
  presence_ = std::move(claim.presence);
  auto self_perch = perch_dir(ids_.self);
  if (!self_perch) {
    log_.line(fmt::format("no perch folder for {}: {}", ids_.self, self_perch.error().message));
    leave_supervisor_perch(folder_, ids_.spine, presence_);
    status = 1;
    return false;
  }
  self_perch_ = std::move(*self_perch);
  // Whoever started it wrote its pid already; a spine started otherwise (a
  // handoff's program, by hand) writes its own.
  if (auto pid_file = spine_pid_path(ids_.self))
    (void)atomic_write_string(*pid_file, std::to_string(platform::current_pid()));
  auto bound = Listener::bind(ids_.spine.str(), LOOK_INTERVAL);
  if (!bound) {
    log_.line(fmt::format("cannot listen for {}: {}", ids_.spine, bound.error()));
    leave_supervisor_perch(folder_, ids_.spine, presence_);
    remove_own_pid_file(ids_.self);
    status = 1;
    return false;
  }
  listener_.emplace(std::move(*bound));
  receiver_.emplace(folder_);
  log_.line(fmt::format("spine of {} started (pid {})", ids_.self, platform::current_pid()));
  start_touch();
  return true;
}

void Spine::look() {
  if (!self_alive(self_perch_)) {
    log_.line(fmt::format("the Self {} is gone; waiting {}s before the spine ends", ids_.self, ORPHAN_GRACE.count()));
    // A stop request ends the wait; the loop then ends on it.
    if (!platform::sleep_unless_stopped(ORPHAN_GRACE)) return;
    if (!self_alive(self_perch_)) {
      log_.line("the Self is still gone: the spine ends");
      self_gone_ = true;
      return;
    }
    log_.line("the Self is back");
  }
  if (!handoff_off_) {
    if (auto target = handoff_available()) {
      if (platform::can_replace_process()) {
        successor_ = std::move(*target);
        return;
      }
      // As the listener does: this program serves on, and the next spine
      // started is the newer one.
      handoff_off_ = true;
      log_.line(fmt::format("{} is newer; this spine runs on until it ends", platform::utf8_of(*target)));
    }
  }
  keep_touch();
  // Someone brought the Dazeza back after the spine gave up on it.
  if (!bound_.may_revive(Clock::now()) && running_wrapper_pid(ids_.self)) {
    log_.line("a wrapper of the Dazeza runs again: its deaths are revived again");
    bound_.came_up();
  }
}

void Spine::keep_touch() {
  if (touch_) {
    const std::optional<int> ended = touch_->wait(std::chrono::milliseconds(0));
    if (!ended) return;
    log_.line(fmt::format("the touch ended (status {})", *ended));
    touch_.reset();
  }
  if (touch_started_ && Clock::now() - *touch_started_ < TOUCH_RESTART_PAUSE) return;
  start_touch();
}

void Spine::start_touch() {
  touch_started_ = Clock::now();
  platform::ChildSpec spec;
  spec.program = platform::utf8_of(own_program_for_children());
  spec.args = {std::string(TOUCH_SUBCOMMAND), ids_.spine.str(), ids_.touch.str()};
  // A spine killed outright takes its touch with it.
  spec.parent_death_signal = true;
  set_no_window(spec);
  auto started = platform::LineChild::start(spec);
  if (!started) {
    log_.line("cannot start the touch: " + spawn_error_detail(started.error()));
    return;
  }
  touch_.emplace(std::move(*started));
  log_.line(fmt::format("touch started (pid {})", touch_->pid()));
}

void Spine::stop_touch() {
  if (!touch_) return;
  (void)touch_->signal(platform::Signal::Terminate);
  if (!touch_->wait(platform::scaled_deadline(TOUCH_STOP_GRACE))) {
    (void)touch_->signal(platform::Signal::Kill);
    (void)touch_->wait(platform::scaled_deadline(TOUCH_STOP_GRACE));
  }
  log_.line("touch stopped");
  touch_.reset();
}

void Spine::handle(const Incoming& message) {
  const std::string from = message.from.empty() ? std::string("(anonymous)") : log_quote(message.from);
  auto dead = extract_psyche_dead_id(message.body);
  if (!dead) {
    log_.line(fmt::format("message from {} ({} bytes) is no death notice: ignored", from, message.body.size()));
    return;
  }
  if (message.from != ids_.touch.str()) {
    log_.line(fmt::format("death notice from {}: not from the touch {}, ignored", from, ids_.touch));
    return;
  }
  if (*dead != ids_.psyche.str()) {
    log_.line(fmt::format("death notice from {} for {}: not this agent's Dazeza, ignored", from, *dead));
    return;
  }
  log_.line(fmt::format("death notice from {} for {}", from, *dead));
  if (!self_alive(self_perch_)) {
    log_.line("the Self is not present: not revived");
    return;
  }
  if (auto running = running_wrapper_pid(ids_.self)) {
    log_.line(fmt::format("a wrapper of the Dazeza runs (pid {}): not revived", *running));
    return;
  }
  // A notice is only words (any process may send one in the touch's name):
  // the end of the wrapper is judged again here, as the touch judges it, and
  // a wrapper ended on purpose is not revived.
  const auto ended = read_wrapper_pid(ids_.self);
  if (!ended || judge_wrapper_end(ids_.self, *ended) != WrapperEnd::Death) {
    log_.line("the wrapper's pid file or its Dazeza's ready say it ended as asked, or was followed: no death, "
              "not revived");
    return;
  }
  revive();
}

void Spine::revive() {
  for (bool first = true;; first = false) {
    if (!bound_.may_revive(Clock::now())) {
      log_.line(fmt::format("not revived: its wrapper ended before it came up {} times within {} minutes",
                            MAX_FAILED_REVIVALS, REVIVAL_WINDOW.count()));
      if (bound_.tell_once()) tell_self();
      return;
    }
    if (platform::stop_requested()) return;
    ++revivals_;
    log_.line(fmt::format("reviving the Dazeza {} (revival {})", ids_.psyche, revivals_));
    // The session is kept only by the first try: a wrapper that did not come
    // up with it may have died of it.
    if (revive_once(first) == Revival::CameUp) {
      bound_.came_up();
      return;
    }
    bound_.failed(Clock::now());
    if (!platform::sleep_unless_stopped(REVIVAL_RETRY_PAUSE)) return;
    // Meanwhile the Self may have gone, or someone else started a wrapper.
    if (!self_alive(self_perch_) || running_wrapper_pid(ids_.self)) return;
  }
}

Revival Spine::revive_once(bool keep_session) {
  const ExitStatus started = start_logged(
      StartRequest{ids_.self, std::nullopt, false, StartKind::Revive, own_program_for_children(), keep_session});
  if (!started || *started != 0) {
    log_.line("the revival failed: the start did not complete");
    return Revival::Failed;
  }
  const auto pid = read_wrapper_pid(ids_.self);
  if (!pid) {
    log_.line("the revival failed: no wrapper pid on record");
    return Revival::Failed;
  }
  return await_first_pass(*pid);
}

ExitStatus Spine::start_logged(const StartRequest& request) {
  // What the start prints for a person (its status line in colour, a
  // warning) becomes lines of the log like any other: with their time,
  // without the colour.
  fs::path captured = log_.path();
  captured += ".start";
  ExitStatus started = 0;
  {
    const platform::StandardErrorCapture capture(captured);
    started = start_live_agent("spine", request);
  }
  auto text = platform::read_regular_file(captured, START_OUTPUT_BYTES, platform::FinalLink::Refuse);
  if (text) {
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = trim(rest.substr(0, end));
      if (!line.empty()) log_.line(printable(strip_ansi(line)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    log_.line("what the start printed is not logged: " + text.error().message());
  }
  std::error_code ec;
  fs::remove(captured, ec);
  return started;
}

Revival Spine::await_first_pass(platform::Pid pid) {
  auto log = psyche_wrapper_log_path(ids_.self);
  if (!log) return Revival::CameUp;  // nothing to tell by
  // The start emptied the log: what it holds now is this wrapper's.
  const auto deadline = Clock::now() + platform::scaled_deadline(FIRST_PASS_WAIT);
  for (;;) {
    if (log_shows_first_pass(*log)) break;
    const platform::ProcessWait waited = platform::wait_for_process_end(pid, FIRST_PASS_LOOK);
    if (waited == platform::ProcessWait::Ended) {
      if (log_shows_first_pass(*log)) break;
      log_.line(fmt::format("the revival failed: wrapper {} ended before its first pass", pid));
      return Revival::Failed;
    }
    if (waited == platform::ProcessWait::Stopped || Clock::now() >= deadline) break;
  }
  log_.line(fmt::format("the Dazeza is back: wrapper {}", pid));
  return Revival::CameUp;
}

void Spine::tell_self() {
  auto log = psyche_wrapper_log_path(ids_.self);
  const std::string where = log ? platform::utf8_of(*log) : std::string("logs_latest");
  const std::string text = fmt::format(
      "The Dazeza {} keeps dying: its wrapper ended before it came up {} times within {} minutes, so the spine "
      "has stopped reviving it. Its log: {} (the one before in previous/). `live revive {}` starts it again.",
      ids_.psyche, MAX_FAILED_REVIVALS, REVIVAL_WINDOW.count(), where, ids_.self);
  try {
    deliver_body(ids_.self, ids_.spine, text);
  } catch (...) {
    // A message that could not go is no reason to end the spine.
  }
  log_.line(fmt::format("told {} that its Dazeza keeps dying", ids_.self));
}

void Spine::release_for_successor() {
  stop_touch();
  // Senders spool from here on; the frames already queued are stored; the
  // record goes on naming this process, which the successor is.
  listener_->unregister();
  receiver_->keep_backlog(*listener_, BACKLOG_GRACE);
  listener_->disarm();
  listener_.reset();
  receiver_.reset();
  presence_.reset();
}

void Spine::finish() {
  stop_touch();
  listener_->unregister();
  receiver_->keep_backlog(*listener_, BACKLOG_GRACE);
  listener_.reset();
  receiver_.reset();
  leave_supervisor_perch(folder_, ids_.spine, presence_);
  remove_own_pid_file(ids_.self);
  log_.line("the spine has left its perch");
}

}  // namespace

bool RevivalBound::may_revive(Clock::time_point now) {
  while (!failures_.empty() && now - failures_.front() >= REVIVAL_WINDOW) failures_.pop_front();
  if (failures_.size() < MAX_FAILED_REVIVALS) {
    told_ = false;
    return true;
  }
  return false;
}

void RevivalBound::failed(Clock::time_point now) { failures_.push_back(now); }

void RevivalBound::came_up() {
  failures_.clear();
  told_ = false;
}

bool RevivalBound::tell_once() { return !std::exchange(told_, true); }

ExitStatus run_spine_wrapper(const cli::Commands::SpineWrapper& command) {
  auto start = start_supervisor("_spine-wrapper", command.spine_id, command.touch_id);
  if (!start.ids) return start.status;
  // Anyone may send the spine a message of many megabytes; it runs for as
  // long as its Self does.
  platform::return_large_buffers();
  const auto& ids = start.ids;
  const WrapperLog log(start.log);
  bool handoff_off = false;
  for (;;) {
    std::optional<fs::path> successor;
    int status = 0;
    {
      Spine spine(*ids, log, handoff_off);
      status = spine.run();
      successor = spine.successor();
    }
    if (!successor) return status;
    // The newer program takes over in this same process: its pid stays the
    // one on record, and the next touch it starts is the newer one too.
    platform::ChildSpec spec;
    spec.program = platform::utf8_of(*successor);
    spec.args = {std::string(SPINE_SUBCOMMAND), ids->spine.str(), ids->touch.str()};
    log.line("the spine hands over to " + spec.program);
    const platform::SpawnError failed = platform::replace_process(spec);
    if (platform::stop_requested()) {
      // Asked to stop on the way: nobody serves the perch now.
      std::optional<platform::PresenceLock> none;
      if (auto folder = perch_dir(ids->spine)) leave_supervisor_perch(*folder, ids->spine, none);
      remove_own_pid_file(ids->self);
      return 0;
    }
    log.line("handoff to " + spec.program + " failed (" + spawn_error_reason(failed) + "); going on");
    handoff_off = true;
  }
}

}  // namespace kiv::wrapper
