#include "commands/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "commands/new_alarm.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/output.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "registry/handoff_target.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "transport/delivery.hpp"
#include "transport/event_line.hpp"
#include "transport/inbox.hpp"
#include "transport/listener.hpp"
#include "transport/protocol.hpp"
#include "transport/receiver.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/spread_note.hpp"
#include "transport/stream_pacer.hpp"

namespace kiv::poll {
namespace fs = std::filesystem;
using platform::Deadline;
using platform::SteadyClock;

namespace {

constexpr std::string_view DROP_KINDS[] = {"commune", "signoff"};

// The accept timeout is kept within what one socket wait takes; below the
// floor an idle listener would spin on its spool.
constexpr std::uint64_t MIN_ACCEPT_TIMEOUT_MS = 10;
constexpr std::uint64_t MAX_ACCEPT_TIMEOUT_MS = std::numeric_limits<std::int32_t>::max();

// How long the end of a run may spend taking connections that are already
// queued on the socket, so that their frames go to the spool at once rather
// than back to senders that wait for a receipt.
constexpr std::chrono::milliseconds BACKLOG_GRACE{2000};

// What a host's stream may lose at its end. Claude Code's Monitor gathers
// what the listener writes for a moment before it passes it on, and when
// its watch expires it drops the batch it was gathering before its stop
// signal reaches the listener; a host that goes away may leave the last
// write unread. A paced stream's writes lie a second or more apart, so a
// listener that is stopped, or whose host has gone, gives the messages of
// its last two writes, when made this recently, back to the spool, where
// the session's hooks or the next listener find them: shown twice at worst,
// never lost. A host held up reads a write late, or never: a last write
// that its host read this recently, or has not read, goes back however old
// it is. A pipe's reader that went away loses what it left unread in the
// pipe, and exactly those are given back.
constexpr std::chrono::milliseconds RECALL_WINDOW{3000};
constexpr std::size_t RECALLED_WRITES = 2;

// A successor after a handoff writes to the same host as the run before it,
// which may have just spent its whole burst there. So the successor starts
// with only as many writes in hand as the host's burst holds beyond the
// pacer's (two): together the two runs never write more at once than the
// host passes on.
constexpr int SUCCESSOR_SPENT_WRITES = PACED_BURST_WRITES - (MONITOR_BURST_EVENTS - PACED_BURST_WRITES);

// How often a busy listener looks for a handoff, alarms due and dropped files.
constexpr std::chrono::milliseconds LOOK_INTERVAL{10};

// How often a paced stream looks whether its host has read its last write.
// A host held up (a busy machine, a long step of its own, a stopped
// terminal) reads everything written meanwhile as one batch, which it cuts
// past its limit: so the next write waits until the last one has been read,
// and no batch ever holds more than the one read late and the one written
// just after. A host that runs again reads at once, and the stream goes on
// within this look of it. Where the output cannot tell (a TCP socket, and
// any output on Windows) the pace alone bounds the writes.
constexpr std::chrono::milliseconds HOST_READ_LOOK_INTERVAL{100};

// Frames stored in rounds no further apart than BURST_GAP are a burst of
// senders: their pass waits for the burst, at most BURST_PRINT_DELAY.
constexpr std::chrono::milliseconds BURST_GAP{1};
constexpr std::chrono::milliseconds BURST_PRINT_DELAY{10};


// A control character of any kind (C0, DEL, C1) or a tab: a path that holds
// one becomes no record's text and no announcement's attribute, which the
// Dazeza's wrapper reads back by the entities alone.
bool has_control_char(std::string_view text) {
  return holds_control_characters(text) || text.find('\t') != std::string_view::npos;
}

// `from + amount`, or the clock's end when that does not fit.
template <class Duration>
Deadline saturating_add(Deadline from, std::uint64_t amount) {
  const auto room = std::chrono::duration_cast<Duration>(Deadline::max() - from).count();
  if (room <= 0 || amount >= static_cast<std::uint64_t>(room)) return Deadline::max();
  return from + Duration(static_cast<typename Duration::rep>(amount));
}

void print_err(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

std::optional<fs::file_time_type> mtime_of(const fs::path& path) {
  std::error_code ec;
  auto when = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return when;
}

PerchState state_for(const cli::Commands::Poll& command) {
  if (command.psyche) return PerchState::Dazeza;
  if (command.live) return PerchState::Live;
  return PerchState::Listener;
}

// The working folder as a record holds it; absent when it cannot be read or
// is no text.
std::optional<std::string> recorded_cwd() {
  std::error_code ec;
  const std::string here = platform::utf8_of(fs::current_path(ec));
  if (ec || !is_valid_utf8(here) || has_control_char(here)) return std::nullopt;
  return to_forward_slash(here);
}

// The perch id of the command line, or absent once its refusal is printed.
std::optional<PerchId> checked_id(std::string_view text) {
  auto valid = validate_perch_id(text);
  if (!valid) {
    print_err("kiv: " + valid.error().display());
    return std::nullopt;
  }
  return std::move(*valid);
}

// The perch of the command line: its checked id and its folder.
struct CheckedPerch {
  PerchId id;
  fs::path folder;
};

// Validates the id and the explicit parent and finds the perch folder; else
// what the command ends with (the refusal printed, or the home's stop).
Result<CheckedPerch, ExitStatus> checked_perch(std::string_view id_text,
                                               const std::optional<std::string>& parent_text) {
  auto id = checked_id(id_text);
  if (!id) return Err{ExitStatus(1)};
  const std::optional<PerchId> parent = parent_text ? checked_id(*parent_text) : std::nullopt;
  if (parent_text && !parent) return Err{ExitStatus(1)};
  auto perch = perch_path::resolve(*id, parent ? ParentHint::Explicit(*parent) : ParentHint::Infer);
  if (!perch) return Err{ExitStatus(Err{perch.error()})};
  return CheckedPerch{std::move(*id), std::move(*perch)};
}

// One run of the listener.
class PollRun {
 public:
  // `again`: the run after a handoff that failed, which takes the perch up
  // again as the successor would have, and does not look for a handoff.
  PollRun(const cli::Commands::Poll& command, const CheckedPerch& perch, bool again)
      : cmd_(command),
        id_(perch.id),
        perch_(perch.folder),
        is_self_(perch_path::classify(command.id) == PerchKind::Self_),
        timeout_ms_(std::clamp(command.timeout, MIN_ACCEPT_TIMEOUT_MS, MAX_ACCEPT_TIMEOUT_MS)),
        holds_for_wrapper_(command.once && platform::get_env(UNDER_WRAPPER_ENV) == "1"),
        takes_over_(again || is_handoff_child()),
        handoff_off_(again),
        receiver_(perch_) {}

  ExitStatus run();
  // The newer program file this process is to become once the run has let
  // go of the perch; absent when the run ended otherwise.
  const std::optional<fs::path>& successor() const { return successor_; }

 private:
  enum class Handoff { None, Deferred, Replace };

  // What the record says of the session this listener serves.
  std::optional<SessionHost> session_host() const;
  ExitStatus start();
  // Stores the frames that have come, answering their senders; while a
  // burst of senders goes on, the frames of its later rounds too.
  void store_frames();
  Handoff check_handoff();
  // Lets go of the perch for the successor, this same process: senders
  // spool from here on, the frames already on their way are stored, and the
  // perch record keeps naming this process.
  void release_for_successor();
  void reload_alarms_if_changed();
  void announce_drops();
  // What printing a batch did.
  struct Printed {
    // False when the run is to end (one event printed under `--once`, or
    // standard output gone).
    bool go_on = true;
    // Set when a paced pass could write nothing yet: until when to rest.
    std::optional<Deadline> rest_until;
  };
  Printed print_batch(std::vector<Incoming>& batch);
  // Under `--once`, each line is written as it is made; a stream writes the
  // lines of a pass together. False when the run is to end.
  bool print_each(std::vector<Incoming>& batch);
  bool print_pass(std::vector<Incoming>& batch);
  // A paced stream's pass: one write, what does not fit waiting for the next.
  Printed print_paced(std::vector<Incoming>& batch);
  // Whether the host of a paced stream has read its last write, where that
  // can be told (true where it cannot).
  bool host_read_last_write();
  void finish();

  const cli::Commands::Poll& cmd_;
  const PerchId id_;  // the command's id, checked
  const fs::path perch_;
  const bool is_self_;
  const std::uint64_t timeout_ms_;
  const bool holds_for_wrapper_;
  // Takes over a perch from the listener this process was: the session and
  // the parent on record stay.
  const bool takes_over_;
  // No handoff is looked for (one failed, or a newer program cannot take
  // over this process).
  bool handoff_off_;
  std::optional<Listener> listener_;
  std::optional<platform::PresenceLock> presence_;
  std::optional<platform::StandardOutput> out_;
  // The pace of a stream whose host passes its lines on under a budget.
  std::optional<StreamPacer> pacer_;
  // The host has not been seen to read the last write yet; else when it
  // was first seen to have read it.
  bool last_write_unread_ = false;
  std::optional<Deadline> last_write_read_at_;
  std::optional<fs::path> successor_;
  bool ended_by_pulse_ = false;

  fs::path alarm_path_;
  std::vector<PulseEntry> alarms_;
  std::optional<fs::file_time_type> alarms_mtime_;
  std::set<std::string> emitted_drops_;
  Receiver receiver_;
  Deadline pulse_deadline_ = Deadline::max();
  Deadline last_stored_{};  // when the last round that took frames ended
};

ExitStatus PollRun::run() {
  platform::install_stop_handlers();
  // A handoff pending before anything is registered leaves the perch exactly
  // as it was.
  switch (check_handoff()) {
    case Handoff::Deferred: return HANDOFF_DEFER_EXIT_CODE;
    case Handoff::Replace: return 0;
    case Handoff::None: break;
  }
  if (auto started = start(); !started || *started != 0) return started;

  if (cmd_.pulse_interval)
    pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
  int status = 0;
  // Frames stored by the wait just now are printed first; the looks around
  // (handoff, alarms, drops), made just before that wait, come after them,
  // never more than one pass later: a pass skips them only when the wait
  // before it stored frames and the pass before that looked.
  bool skip_look = false;
  // While it drains a backlog (a pass that took all it may leaves more for
  // the next), a listener looks around at most once every LOOK_INTERVAL, so
  // what a look finds waits no longer than that; any other pass looks.
  bool draining = false;
  Deadline next_look = SteadyClock::now();
  // An idle listener whose reader has gone would otherwise stay registered,
  // taking frames, until its next line fails.
  while (!platform::stop_requested() && !platform::standard_output_gone()) {
    bool look = !std::exchange(skip_look, false);
    if (look && draining) look = SteadyClock::now() >= next_look;
    if (look) next_look = SteadyClock::now() + LOOK_INTERVAL;
    if (look) {
      // A successor could not give back a write its host has yet to read:
      // the handoff waits for the host (whose read the pass below looks for).
      const Handoff handoff = last_write_unread_ ? Handoff::None : check_handoff();
      if (handoff == Handoff::Deferred) status = HANDOFF_DEFER_EXIT_CODE;
      if (handoff == Handoff::Replace) {
        release_for_successor();
        return 0;
      }
      if (handoff != Handoff::None) break;

      if (is_self_) {
        reload_alarms_if_changed();
        new_alarm::drain_due_into_cache(alarms_, id_, alarm_path_);
        announce_drops();
      }
    }
    // Frames are stored as they come; what is printed comes from the spool.
    store_frames();
    // A paced stream's pass waits for the write it makes (a pulse line
    // too), and for its host to have read the write before it, looked for
    // often so that when it read is known closely (the give-back at a stop
    // counts from then). Senders are answered meanwhile, and what they send
    // goes into that write; their messages wait in the spool unmarked, where
    // the session's hooks find them too.
    if (pacer_) {
      const Deadline now = SteadyClock::now();
      const bool read = host_read_last_write();
      if (!read || !pacer_->may_write(now)) {
        auto next_alarm = is_self_ ? new_alarm::next_pulse_epoch(alarms_) : std::nullopt;
        const Deadline write_at = read ? pacer_->next_write() : now + HOST_READ_LOOK_INTERVAL;
        const Deadline until = std::min(write_at, compute_loop_deadline(timeout_ms_, next_alarm));
        if (listener_->wait(until) == platform::WaitOutcome::Ready) store_frames();
        continue;
      }
    }
    std::vector<Incoming> batch = receiver_.begin_pass(cmd_.once ? std::optional<std::size_t>(1) : std::nullopt);
    draining = batch.size() >= DRAIN_CHUNK_ROWS;
    // Until when the listener rests with messages still waiting: a paced
    // pass that could write none of them yet (held back for the hooks, or
    // behind the long message going out) waits as an idle listener does, at
    // most until the first of them may go.
    Deadline rest_until = Deadline::max();
    if (!batch.empty()) {
      const Printed printed = print_batch(batch);
      if (!printed.go_on) break;
      if (!printed.rest_until) continue;
      rest_until = *printed.rest_until;
    } else if (SteadyClock::now() >= pulse_deadline_) {
      (void)receiver_.write_out(std::string(PULSE_LINE) + "\n", *out_, *listener_);
      ended_by_pulse_ = true;
      break;
    }
    {
      auto next_alarm = is_self_ ? new_alarm::next_pulse_epoch(alarms_) : std::nullopt;
      // A sender that woke the wait is answered before anything else.
      switch (listener_->wait(std::min({compute_loop_deadline(timeout_ms_, next_alarm), pulse_deadline_, rest_until}))) {
        case platform::WaitOutcome::Ready:
          store_frames();
          skip_look = look;
          break;
        case platform::WaitOutcome::TimedOut: receiver_.rest(); break;
        default: break;
      }
    }
  }
  finish();
  return status;
}

void PollRun::store_frames() {
  if (receiver_.store_frames(*listener_) == 0) return;
  // The pass that prints what came costs the drain lock, the inbox's look
  // and two transactions: while senders keep coming, their frames are
  // stored (and answered) first, so that one pass prints many rounds of
  // them, and the pass waits for the burst no longer than
  // BURST_PRINT_DELAY. A lone sender's frame, or a one-shot run, is not held.
  Deadline now = SteadyClock::now();
  const bool burst = !cmd_.once && now - last_stored_ <= BURST_GAP;
  last_stored_ = now;
  if (!burst) return;
  const Deadline print_by = now + BURST_PRINT_DELAY;
  while (now < print_by && !platform::stop_requested()) {
    if (listener_->wait(std::min(print_by, now + BURST_GAP)) != platform::WaitOutcome::Ready) return;
    const std::size_t taken = receiver_.store_frames(*listener_);
    now = SteadyClock::now();
    if (taken > 0) last_stored_ = now;
    else if (now - last_stored_ > BURST_GAP) return;
  }
}

std::optional<SessionHost> PollRun::session_host() const {
  // A Dazeza's listener serves its wrapper, not a session; a successor keeps
  // the session of the listener it replaces, though it runs detached.
  if (cmd_.psyche || !is_self_ || takes_over_) return std::nullopt;
  // A live Self's project is named after the folder its session works in.
  return SessionHost{get_parent_pid(), cmd_.live ? recorded_cwd() : std::nullopt};
}

ExitStatus PollRun::start() {
  // A long-running process corrects what others left readable in the home.
  narrow_home_permissions();
  std::optional<std::string> session_id = cmd_.session_id;
  // A successor keeps the session of the listener it replaces.
  if (!session_id && !takes_over_) session_id = random_uuid_v4();
  auto registered = register_perch(perch_, Registration{cmd_.id, cmd_.mode, PidValue(platform::current_pid()),
                                                       session_id, state_for(cmd_), session_host()});
  if (!registered) {
    print_err("kiv: " + registered.error());
    return 1;
  }
  // Without it a listing still knows this listener, by a slower look.
  presence_ = hold_listener_presence(perch_);
  auto bound = Listener::bind(id_, std::chrono::milliseconds(timeout_ms_));
  if (!bound) {
    print_err("kiv: " + bound.error());
    return 1;
  }
  listener_.emplace(std::move(*bound));
  out_.emplace(platform::StandardOutput::open());
  // A one-shot run's reader reads all it prints, and so does a Dazeza's
  // wrapper; a terminal or a file keeps every line.
  if (!cmd_.once && !cmd_.psyche && out_->reader() != platform::OutputReader::Keeper) {
    receiver_.remember_written(platform::scaled_deadline(RECALL_WINDOW));
    if (out_->reader() == platform::OutputReader::Host) {
      pacer_.emplace();
      // A successor's host may not have read the run before it yet.
      last_write_unread_ = out_->holds_unread().value_or(false);
      if (takes_over_)
        for (int i = 0; i < SUCCESSOR_SPENT_WRITES; ++i) pacer_->wrote(SteadyClock::now());
      // A long message this process was sending in parts before a handoff
      // goes on where it stood; a note another listener left as it went
      // holds nothing back. One of a listener still running stays its own.
      if (auto note = read_spread_note(perch_)) {
        if (note->pid == platform::current_pid()) {
          if (takes_over_)
            receiver_.resume_spread(*note);
          else
            remove_spread_note(perch_);
        } else if (!spread_listener_lives(perch_, *note)) {
          remove_spread_note(perch_);
        }
      }
    }
  }
  if (is_self_) {
    auto alarms = new_alarm::alarm_file(id_);
    if (!alarms) return Err{alarms.error()};
    alarm_path_ = std::move(*alarms);
    PulseFile loaded = new_alarm::load_with_mtime(alarm_path_);
    alarms_ = std::move(loaded.entries);
    alarms_mtime_ = loaded.mtime;
  }
  return 0;
}

PollRun::Handoff PollRun::check_handoff() {
  if (handoff_off_) return Handoff::None;
  auto target = handoff_available();
  if (!target) return Handoff::None;
  if (platform::get_env(UNDER_WRAPPER_ENV) == "1") {
    // The wrapper performs the handoff itself; the perch stays as it is.
    if (listener_) listener_->disarm();
    print_err(std::string(HANDOFF_DEFER_TAG) + cmd_.id);
    return Handoff::Deferred;
  }
  if (!platform::can_replace_process()) {
    // A successor in a process of its own would print to a stream whose
    // reader follows this process only: this program serves its stream to
    // the end, and the next listener started is the newer one.
    handoff_off_ = true;
    kiv_status("\xE2\x86\xBB", "poll " + cmd_.id + ": " + platform::utf8_of(*target) +
                                   " is newer; this listener runs on until its stream ends");
    return Handoff::None;
  }
  successor_ = std::move(*target);
  return Handoff::Replace;
}

void PollRun::release_for_successor() {
  if (!listener_) return;
  listener_->unregister();
  receiver_.keep_backlog(*listener_, BACKLOG_GRACE);
  // The record goes on naming this process, which the successor is.
  listener_->disarm();
  listener_.reset();
  presence_.reset();
}

void PollRun::reload_alarms_if_changed() {
  auto now = mtime_of(alarm_path_);
  if (now == alarms_mtime_) return;
  PulseFile loaded = new_alarm::load_with_mtime(alarm_path_);
  alarms_ = std::move(loaded.entries);
  alarms_mtime_ = loaded.mtime;
}

void PollRun::announce_drops() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return;
  const auto dazeza = psyche_perch_id_of(id_);
  if (!dazeza) return;  // no Dazeza to announce them to
  for (const DropFile& drop : dedupe_drops(emitted_drops_, scan_drop_files(here, id_))) {
    try {
      deliver_body(*dazeza, id_, compose_file_drop_event(drop.kind, drop.path, id_));
    } catch (...) {
      // An announcement that failed is not worth the listener.
    }
  }
}

PollRun::Printed PollRun::print_batch(std::vector<Incoming>& batch) {
  const Printed printed = pacer_ ? print_paced(batch) : Printed{print_each(batch), std::nullopt};
  receiver_.end_pass();
  return printed;
}

bool PollRun::print_each(std::vector<Incoming>& batch) {
  if (!cmd_.once) return print_pass(batch);
  for (size_t i = 0; i < batch.size(); ++i) {
    // Looked for just before printing: the frame may have waited behind
    // other messages of the batch.
    if (!receiver_.still_wanted(batch[i])) continue;
    // The wrapper's poll leaves its message pending: the wrapper marks it
    // once its turn is done, so that a wrapper killed mid-turn gets it again.
    const std::optional<std::int64_t> held = holds_for_wrapper_ ? receiver_.hold(batch[i]) : std::nullopt;
    const PrintOutcome outcome = receiver_.print(cmd_.id, batch[i], cmd_.psyche, *out_, *listener_);
    if (outcome == PrintOutcome::Printed && held)
      print_err(std::string(HELD_ROW_TAG) + std::to_string(*held));
    else if (outcome == PrintOutcome::Printed || outcome == PrintOutcome::Hidden)
      receiver_.settle(batch[i]);
    if (outcome == PrintOutcome::Hidden) continue;
    if (outcome == PrintOutcome::Printed) {
      if (cmd_.pulse_interval)
        pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
      if (!cmd_.once) continue;
    }
    // The run ends here: what was taken but not printed, the message that
    // could not be written included, stays for the next listener.
    const size_t first_unprinted = outcome == PrintOutcome::Printed ? i + 1 : i;
    for (size_t k = first_unprinted; k < batch.size(); ++k) receiver_.keep_for_later(batch[k]);
    return false;
  }
  return true;
}

bool PollRun::print_pass(std::vector<Incoming>& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!receiver_.still_wanted(batch[i])) continue;
    const PrintOutcome outcome = receiver_.print_to_pass(cmd_.id, batch[i], cmd_.psyche, *out_, *listener_);
    if (outcome == PrintOutcome::Hidden) {
      receiver_.settle(batch[i]);
      continue;
    }
    if (outcome == PrintOutcome::Printed) {
      if (cmd_.pulse_interval)
        pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
      continue;
    }
    // The run ends here: what was taken but not printed stays for the next
    // listener (what the pass printed before is written or kept already).
    for (size_t k = i; k < batch.size(); ++k) receiver_.keep_for_later(batch[k]);
    return false;
  }
  return receiver_.flush_printed(*out_, *listener_) == PrintOutcome::Printed;
}

PollRun::Printed PollRun::print_paced(std::vector<Incoming>& batch) {
  const PacedWrite write = receiver_.write_paced(cmd_.id, batch, *out_, *listener_);
  if (write.wrote) {
    pacer_->wrote(SteadyClock::now());
    last_write_unread_ = out_->holds_unread().has_value();
  }
  if (write.printed && cmd_.pulse_interval)
    pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
  Printed printed{write.outcome == PrintOutcome::Printed, std::nullopt};
  if (!write.wrote) printed.rest_until = write.retry_at.value_or(Deadline::max());
  return printed;
}

bool PollRun::host_read_last_write() {
  // A host that goes away takes what it left unread with it, and the count
  // falls to nothing then too: only a host still there has read it.
  if (last_write_unread_ && out_->holds_unread() == false && !platform::standard_output_gone()) {
    last_write_unread_ = false;
    last_write_read_at_ = SteadyClock::now();
  }
  return !last_write_unread_;
}

void PollRun::finish() {
  if (!listener_) return;
  // A long message whose parts stop here is whole again for any road.
  receiver_.end_spread();
  // A stream that ended under its reader may have lost its last lines:
  // they go back to the spool.
  if (!cmd_.once && !ended_by_pulse_) {
    if (pacer_) {
      const Deadline since = SteadyClock::now() - platform::scaled_deadline(RECALL_WINDOW);
      receiver_.give_back_last_writes(since, RECALLED_WRITES);
      // A host held up reads a write late, and may drop it as well: a last
      // write goes back once it was read that recently, or never read,
      // however long ago it was made.
      if (!host_read_last_write() || (last_write_read_at_ && *last_write_read_at_ >= since))
        receiver_.give_back_last_writes(Deadline::min(), 1);
    } else if (platform::standard_output_gone())
      if (auto unread = out_->unread_bytes()) receiver_.give_back_unread(*unread);
  }
  const bool armed = !listener_->disarmed();
  // Senders that look the perch up from now on spool; connections that
  // already wait on the socket hold frames whose senders wait for a receipt.
  if (armed) listener_->unregister();
  receiver_.keep_backlog(*listener_, BACKLOG_GRACE);
  const fs::path flat_info = listener_->info_path();
  listener_.reset();
  // The listener marks the flat record; a nested perch's record is its own.
  const fs::path own_info = info_file_at(perch_);
  if (armed && own_info != flat_info) mark_info_busy(own_info);
}

}  // namespace


std::vector<DropFile> scan_drop_files(const fs::path& dir, const PerchId& id) {
  std::vector<DropFile> drops;
  const fs::path base = dir / ".claude";
  for (std::string_view kind : DROP_KINDS) {
    const fs::path candidate = base / (id.str() + "-" + std::string(kind) + ".md");
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) resolved = candidate;
    const std::string raw = platform::utf8_of(resolved);
    if (has_control_char(raw) || !is_valid_utf8(raw)) continue;
    drops.push_back(DropFile{std::string(kind), to_forward_slash(raw)});
  }
  return drops;
}

std::vector<DropFile> dedupe_drops(std::set<std::string>& emitted, const std::vector<DropFile>& drops) {
  std::set<std::string> present;
  for (const DropFile& d : drops) present.insert(d.path);
  std::erase_if(emitted, [&](const std::string& path) { return !present.contains(path); });
  std::vector<DropFile> fresh;
  for (const DropFile& d : drops)
    if (emitted.insert(d.path).second) fresh.push_back(d);
  return fresh;
}

Deadline compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch) {
  const Deadline now = SteadyClock::now();
  const Deadline base = saturating_add<std::chrono::milliseconds>(now, timeout_ms);
  if (!next_epoch) return base;
  std::int64_t remaining = 0;
  if (__builtin_sub_overflow(*next_epoch, platform::unix_now(), &remaining))
    remaining = *next_epoch > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  const Deadline cap = saturating_add<std::chrono::seconds>(now, static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 0)));
  return std::min(base, cap);
}

std::vector<std::string> argv_rewrite(const PerchId& id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", id.str(), "listen"};
  if (psyche)
    args.emplace_back("--psyche");
  else if (live)
    args.emplace_back("--live");
  return args;
}

bool is_handoff_child() {
  auto value = platform::get_env(HANDOFF_CHILD_ENV);
  return value && is_valid_utf8(*value);
}


ExitStatus run_poll(const cli::Commands::Poll& command) {
  auto perch = checked_perch(command.id, command.parent);
  if (!perch) return perch.error();
  bool again = false;
  for (;;) {
    std::optional<fs::path> successor;
    ExitStatus status = [&] {
      PollRun run(command, *perch, again);
      ExitStatus ended = run.run();
      successor = run.successor();
      return ended;
    }();
    if (!successor) return status;
    // The run has let go of everything it held. The newer program takes over
    // in this same process, so that whoever started the listener and reads
    // its output (Claude Code's Monitor watches the process it started)
    // goes on with the successor.
    platform::ChildSpec spec;
    spec.program = platform::utf8_of(*successor);
    spec.args = argv_rewrite(perch->id, command.live, command.psyche);
    spec.env = {{std::string(HANDOFF_CHILD_ENV), "1"}};
    kiv_status("\xE2\x86\xBB", "poll " + command.id + " hands over to " + spec.program);
    const platform::SpawnError failed = platform::replace_process(spec);
    if (platform::stop_requested()) {
      // Asked to stop on the way: no listener has the perch now.
      mark_info_busy(info_file_at(perch->folder));
      return 0;
    }
    kiv_warn("handoff to " + spec.program + " failed (" + spawn_error_reason(failed) +
             "); listening on");
    again = true;
  }
}

ExitStatus run_setup(const cli::Commands::Setup& command) {
  auto perch = checked_perch(command.id, std::nullopt);
  if (!perch) return perch.error();
  // No listener runs for the perch yet: senders spool, and the perch counts
  // as present while its `ready` file exists. It is the perch of the session
  // that set it up, not of every session started later.
  std::optional<SessionHost> host;
  if (perch_path::classify(command.id) == PerchKind::Self_) host = SessionHost{get_parent_pid(), std::nullopt};
  auto registered = register_perch(perch->folder, Registration{command.id, command.mode,
                                                               PidValue::text(std::string(BUSY_PID_TEXT)),
                                                               std::nullopt, PerchState::Listener, std::move(host)});
  if (!registered) {
    print_err("kiv: " + registered.error());
    return 1;
  }
  return 0;
}

}  // namespace kiv::poll
