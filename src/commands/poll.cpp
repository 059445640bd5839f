#include "commands/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "commands/new_alarm.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/handoff.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "transport/delivery.hpp"
#include "transport/event_line.hpp"
#include "transport/inbox.hpp"
#include "transport/listener.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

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

// A message this long takes a while to print (thousands of part lines, to a
// reader that keeps its own pace), and its sender would wait for the receipt
// all that time and might give up and spool it a second time. It is stored
// in the spool first and answered at once, then printed from there.
constexpr std::size_t SPOOL_FIRST_BYTES = 256 * 1024;

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// `from + amount`, or the clock's end when that does not fit.
template <class Duration>
Deadline saturating_add(Deadline from, std::uint64_t amount) {
  const auto room = std::chrono::duration_cast<Duration>(Deadline::max() - from).count();
  if (room <= 0 || amount >= static_cast<std::uint64_t>(room)) return Deadline::max();
  return from + Duration(static_cast<typename Duration::rep>(amount));
}

// A message as taken from any source: the sender (empty for an anonymous
// one, or one whose id is not well formed), the body, and where it stays
// until it has been printed: the frame whose sender waits for the receipt,
// the spool row still pending, or the inbox file still in place. Only a
// printed message is let go of there, so a listener killed at any moment
// loses none; the one it printed last may come again from the next run.
struct Message {
  std::string from;
  std::string body;
  std::optional<ReceivedFrame> frame{};
  std::optional<std::int64_t> row_id{};
  std::optional<fs::path> file{};
};

Message from_payload(std::string_view payload) {
  FramePayload p = split_frame_payload(payload);
  return Message{p.sender.value_or(""), std::move(p.body)};
}

// A frame whose sender gave up waiting for the receipt: the sender stores
// the message itself, so this listener lets it go unprinted and unstored.
bool withdrawn(Message& m) {
  if (!m.frame || !frame_withdrawn(m.frame->connection)) return false;
  m.frame->connection.close();
  return true;
}

Message from_frame(ReceivedFrame&& frame) {
  Message m = from_payload(frame.payload);
  m.frame = std::move(frame);
  return m;
}

Message from_file(const fs::path& file, std::string_view text) {
  Message m = from_payload(text);
  m.file = file;
  return m;
}

Message from_row(SpooledMessage&& row) {
  // Spool rows are written by any process; a sender that is not an id would
  // land in an attribute of the printed line.
  std::string from = validate_id_chars(row.from_id) ? std::move(row.from_id) : std::string();
  return Message{std::move(from), std::move(row.body), std::nullopt, row.id};
}

enum class PrintOutcome { Printed, Hidden, OutputClosed };

PrintOutcome print_message(std::string_view self_id, const Message& m, bool psyche) {
  auto line = line_for_message(self_id, m.from, m.body);
  if (!line) return PrintOutcome::Hidden;
  return emit_event_line(*line, psyche) ? PrintOutcome::Printed : PrintOutcome::OutputClosed;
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

bool refuse_invalid_id(std::string_view text) {
  auto valid = validate_perch_id(text);
  if (!valid) print_err("kiv: " + valid.error().display());
  return !valid;
}

// Validates the id and the explicit parent and finds the perch folder; else
// what the command ends with (the refusal printed, or the home's stop).
Result<fs::path, ExitStatus> checked_perch(std::string_view id, const std::optional<std::string>& parent) {
  if (refuse_invalid_id(id) || (parent && refuse_invalid_id(*parent))) return Err{ExitStatus(1)};
  auto perch = perch_path::resolve_checked(id, parent ? ParentHint::Explicit(*parent) : ParentHint::Infer);
  if (perch) return std::move(*perch);
  if (perch.error().is_stop()) return Err{ExitStatus(Err{Stop{perch.error().message}})};
  print_err("kiv: " + perch.error().message);
  return Err{ExitStatus(1)};
}

// One run of the listener.
class PollRun {
 public:
  PollRun(const cli::Commands::Poll& command, fs::path perch)
      : cmd_(command),
        perch_(std::move(perch)),
        is_self_(perch_path::classify(command.id) == PerchKind::Self_),
        timeout_ms_(std::clamp(command.timeout, MIN_ACCEPT_TIMEOUT_MS, MAX_ACCEPT_TIMEOUT_MS)) {}

  ExitStatus run();

 private:
  enum class Handoff { None, Deferred, HandedOver, Failed };

  ExitStatus start();
  Handoff check_handoff();
  bool hand_over(const fs::path& target);
  void reload_alarms_if_changed();
  void announce_drops();
  std::vector<Message> take_ready();
  void take_frame(ReceivedFrame&& frame, std::vector<Message>& batch);
  // Prints the batch; false when the run is to end (one event printed under
  // `--once`, or standard output gone).
  bool print_batch(std::vector<Message>& batch);
  bool print_each(std::vector<Message>& batch);
  // Lets go of a message that has been printed (or is not to be printed).
  void settle(Message& m);
  void retry_settling();
  // A message this run will not print stays for the next one.
  void keep_for_later(Message& m);
  void keep_backlog();
  void finish();

  const cli::Commands::Poll& cmd_;
  const fs::path perch_;
  const bool is_self_;
  const std::uint64_t timeout_ms_;
  std::optional<Listener> listener_;
  bool handoff_failed_ = false;

  fs::path alarm_path_;
  std::vector<PulseEntry> alarms_;
  std::optional<fs::file_time_type> alarms_mtime_;
  std::set<std::string> emitted_drops_;
  // Printed, but marking the row or deleting the file failed: skipped by
  // later passes, and tried again.
  std::set<std::int64_t> unmarked_rows_;
  std::set<fs::path> undeleted_files_;
  // The spool connection that marks the rows of the batch being printed.
  std::optional<sqlite::Database> marking_;
  Deadline pulse_deadline_ = Deadline::max();
};

ExitStatus PollRun::run() {
  platform::install_stop_handlers();
  // A handoff pending before anything is registered leaves the perch exactly
  // as it was.
  switch (check_handoff()) {
    case Handoff::Deferred: return HANDOFF_DEFER_EXIT_CODE;
    case Handoff::HandedOver: return 0;
    case Handoff::Failed: return 1;
    case Handoff::None: break;
  }
  if (auto started = start(); !started || *started != 0) return started;

  if (cmd_.pulse_interval)
    pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
  int status = 0;
  // An idle listener whose reader has gone would otherwise stay registered,
  // taking frames, until its next line fails.
  while (!platform::stop_requested() && !platform::standard_output_gone()) {
    Handoff handoff = check_handoff();
    if (handoff == Handoff::Deferred) status = HANDOFF_DEFER_EXIT_CODE;
    if (handoff == Handoff::Failed) status = 1;
    if (handoff != Handoff::None) break;

    if (is_self_) {
      reload_alarms_if_changed();
      new_alarm::drain_due_into_cache(alarms_, cmd_.id, alarm_path_);
      announce_drops();
    }
    std::vector<Message> batch = take_ready();
    if (batch.empty()) {
      if (SteadyClock::now() >= pulse_deadline_) {
        (void)emit_event_line(PULSE_LINE, cmd_.psyche);
        break;
      }
      auto next_alarm = is_self_ ? new_alarm::next_pulse_epoch(alarms_) : std::nullopt;
      Deadline deadline = std::min(compute_loop_deadline(timeout_ms_, next_alarm), pulse_deadline_);
      if (auto frame = listener_->recv_frame_until(deadline)) take_frame(std::move(*frame), batch);
    }
    if (!print_batch(batch)) break;
  }
  finish();
  return status;
}

ExitStatus PollRun::start() {
  std::optional<std::string> session_id = cmd_.session_id;
  // A successor keeps the session of the listener it replaces.
  if (!session_id && !is_handoff_child()) session_id = random_uuid_v4();
  auto registered = register_perch(
      perch_, Registration{cmd_.id, cmd_.mode, PidValue(platform::current_pid()), session_id, state_for(cmd_)});
  if (!registered) {
    print_err("kiv: " + registered.error());
    return 1;
  }
  auto bound = Listener::bind(cmd_.id, std::chrono::milliseconds(timeout_ms_));
  if (!bound) {
    print_err("kiv: " + bound.error());
    return 1;
  }
  listener_.emplace(std::move(*bound));
  if (is_self_) {
    auto alarms = new_alarm::alarm_file(cmd_.id);
    if (!alarms) return Err{alarms.error()};
    alarm_path_ = std::move(*alarms);
    PulseFile loaded = new_alarm::load_with_mtime(alarm_path_);
    alarms_ = std::move(loaded.entries);
    alarms_mtime_ = loaded.mtime;
  }
  return 0;
}

PollRun::Handoff PollRun::check_handoff() {
  if (handoff_failed_) return Handoff::None;
  auto target = handoff_available();
  if (!target) return Handoff::None;
  if (platform::get_env(UNDER_WRAPPER_ENV) == "1") {
    // The wrapper performs the handoff itself; the perch stays as it is.
    if (listener_) listener_->disarm();
    print_err(std::string(HANDOFF_DEFER_TAG) + cmd_.id);
    return Handoff::Deferred;
  }
  if (hand_over(*target)) return Handoff::HandedOver;
  handoff_failed_ = true;
  if (!listener_) return Handoff::None;
  // The disarmed listener no longer owns the row: register afresh.
  listener_.reset();
  auto bound = Listener::bind(cmd_.id, std::chrono::milliseconds(timeout_ms_));
  if (!bound) {
    print_err("kiv: " + bound.error());
    return Handoff::Failed;
  }
  listener_.emplace(std::move(*bound));
  return Handoff::None;
}

bool PollRun::hand_over(const fs::path& target) {
  // The successor registers the perch itself; the end of this listener must
  // not remove its row, so the registration is given up first.
  if (listener_) listener_->disarm();
  platform::ChildSpec spec;
  spec.program = target.string();
  spec.args = argv_rewrite(cmd_.id, cmd_.live, cmd_.psyche);
  spec.env = {{std::string(HANDOFF_CHILD_ENV), "1"}};
  auto pid = platform::spawn_detached_sharing_output(spec);
  if (!pid) {
    kiv_warn("handoff to " + target.string() + " failed (error " + std::to_string(pid.error().system_error) +
             "); listening on");
    return false;
  }
  kiv_status("\xE2\x86\xBB", "poll " + cmd_.id + " handed over to " + target.string() + " (pid " +
                                 std::to_string(*pid) + ")");
  return true;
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
  const std::string dazeza = cmd_.id + "-psyche";
  for (const DropFile& drop : dedupe_drops(emitted_drops_, scan_drop_files(here, cmd_.id))) {
    try {
      deliver_body(dazeza, cmd_.id, compose_file_drop_event(drop.kind, drop.path, cmd_.id));
    } catch (...) {
      // An announcement that failed is not worth the listener.
    }
  }
}

std::vector<Message> PollRun::take_ready() {
  retry_settling();
  std::vector<Message> batch;
  const bool once = cmd_.once;
  if (wait_readable(listener_->socket(), 0))
    if (auto frame = listener_->accept_frame()) take_frame(std::move(*frame), batch);
  if (once && !batch.empty()) return batch;

  // One row is enough under `--once`, besides those already printed.
  std::optional<std::int64_t> limit;
  if (once) limit = 1 + static_cast<std::int64_t>(unmarked_rows_.size());
  if (auto rows = peek_non_deferred_at(perch_, limit)) {
    for (SpooledMessage& row : *rows) {
      if (unmarked_rows_.contains(row.id)) continue;
      batch.push_back(from_row(std::move(row)));
      if (once) return batch;
    }
  }
  for (const fs::path& file : inbox_message_files_at(perch_)) {
    if (undeleted_files_.contains(file)) continue;
    if (auto text = read_inbox_file(file)) {
      batch.push_back(from_file(file, *text));
      if (once) return batch;
    }
  }
  return batch;
}

void PollRun::take_frame(ReceivedFrame&& frame, std::vector<Message>& batch) {
  Message m = from_frame(std::move(frame));
  if (withdrawn(m)) return;
  // Once stored, the long message comes back with the spool's rows.
  if (m.body.size() > SPOOL_FIRST_BYTES && spool_message_at(perch_, m.from, m.body)) {
    acknowledge_frame(*m.frame);
    return;
  }
  batch.push_back(std::move(m));
}

bool PollRun::print_batch(std::vector<Message>& batch) {
  const bool rows = std::any_of(batch.begin(), batch.end(), [](const Message& m) { return m.row_id.has_value(); });
  if (rows)
    if (auto db = open_spool_at(perch_)) marking_.emplace(std::move(*db));
  const bool go_on = print_each(batch);
  marking_.reset();
  return go_on;
}

bool PollRun::print_each(std::vector<Message>& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    // Looked for just before printing: the frame may have waited behind
    // other messages of the batch.
    if (withdrawn(batch[i])) continue;
    PrintOutcome outcome = print_message(cmd_.id, batch[i], cmd_.psyche);
    if (outcome != PrintOutcome::OutputClosed) settle(batch[i]);
    if (outcome == PrintOutcome::Hidden) continue;
    if (outcome == PrintOutcome::Printed) {
      if (cmd_.pulse_interval)
        pulse_deadline_ = saturating_add<std::chrono::seconds>(SteadyClock::now(), *cmd_.pulse_interval);
      if (!cmd_.once) continue;
    }
    // The run ends here: what was taken but not printed, the message that
    // could not be written included, stays for the next listener.
    const size_t first_unprinted = outcome == PrintOutcome::Printed ? i + 1 : i;
    for (size_t k = first_unprinted; k < batch.size(); ++k) keep_for_later(batch[k]);
    return false;
  }
  return true;
}

void PollRun::settle(Message& m) {
  if (m.frame) acknowledge_frame(*m.frame);
  if (m.row_id && !(marking_ && mark_delivered_on(*marking_, {*m.row_id}))) unmarked_rows_.insert(*m.row_id);
  if (m.file) {
    std::error_code ec;
    fs::remove(*m.file, ec);
    if (ec) undeleted_files_.insert(*m.file);
  }
}

void PollRun::retry_settling() {
  if (!unmarked_rows_.empty()) {
    const std::vector<std::int64_t> ids(unmarked_rows_.begin(), unmarked_rows_.end());
    if (mark_delivered_at(perch_, ids)) unmarked_rows_.clear();
  }
  std::erase_if(undeleted_files_, [](const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    return !ec;
  });
}

void PollRun::keep_for_later(Message& m) {
  // Rows and files still wait where they are. A frame goes to the spool, and
  // its sender hears that it is safe only once it is stored there; unanswered,
  // the sender stores it itself.
  if (m.frame && !withdrawn(m) && spool_message_at(perch_, m.from, m.body)) acknowledge_frame(*m.frame);
}

void PollRun::keep_backlog() {
  const Deadline until = SteadyClock::now() + BACKLOG_GRACE;
  while (SteadyClock::now() < until && wait_readable(listener_->socket(), 0)) {
    auto frame = listener_->accept_frame();
    if (!frame) continue;
    Message m = from_frame(std::move(*frame));
    keep_for_later(m);
  }
}

void PollRun::finish() {
  if (!listener_) return;
  const bool armed = !listener_->disarmed();
  // Senders that look the perch up from now on spool; connections that
  // already wait on the socket hold frames whose senders wait for a receipt.
  if (armed) (void)unregister_agent(cmd_.id, listener_->kivery_root());
  keep_backlog();
  const fs::path flat_info = listener_->info_path();
  listener_.reset();
  // The listener marks the flat record; a nested perch's record is its own.
  const fs::path own_info = info_file_at(perch_);
  if (armed && own_info != flat_info) mark_info_busy(own_info);
}

}  // namespace

std::optional<std::string> line_for_message(std::string_view self_id, std::string_view from,
                                            std::string_view body) {
  // A pulse passes bare only as one line; more lines would reach the reader
  // as lines of the sender's making.
  if (body_skips_event_wrap(body) && !has_line_break(body)) return std::string(body);
  return assemble_event_line(self_id, from, body);
}

std::vector<DropFile> scan_drop_files(const fs::path& dir, std::string_view id) {
  std::vector<DropFile> drops;
  const fs::path base = dir / ".claude";
  for (std::string_view kind : DROP_KINDS) {
    const fs::path candidate = base / (std::string(id) + "-" + std::string(kind) + ".md");
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) resolved = candidate;
    const std::string raw = resolved.string();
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

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", std::string(id), "listen"};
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
  return PollRun(command, std::move(*perch)).run();
}

ExitStatus run_setup(const cli::Commands::Setup& command) {
  auto perch = checked_perch(command.id, std::nullopt);
  if (!perch) return perch.error();
  // No listener runs for the perch yet: senders spool, and the perch counts
  // as present while its `ready` file exists.
  auto registered = register_perch(*perch, Registration{command.id, command.mode,
                                                        PidValue::text(std::string(BUSY_PID_TEXT)), std::nullopt,
                                                        PerchState::Listener});
  if (!registered) {
    print_err("kiv: " + registered.error());
    return 1;
  }
  return 0;
}

}  // namespace kiv::poll
