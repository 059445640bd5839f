#include "transport/receiver.hpp"

#include <algorithm>
#include <utility>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "transport/event_line.hpp"
#include "transport/hook_output.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/spool.hpp"
#include "transport/stream_pacer.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

Incoming from_payload(std::string&& payload) {
  FramePayload p = split_frame_payload(std::move(payload));
  return Incoming{p.sender.value_or(""), std::move(p.body)};
}

Incoming from_file(const fs::path& file, std::string&& text) {
  Incoming m = from_payload(std::move(text));
  m.file = file;
  return m;
}

Incoming from_row(SpooledMessage&& row) {
  // Spool rows are written by any process; a sender that is not an id would
  // land in an attribute of the printed line.
  std::string from = validate_id_chars(row.from_id) ? std::move(row.from_id) : std::string();
  return Incoming{std::move(from), std::move(row.body), std::nullopt, row.id};
}

void remove_file(const fs::path& file, std::error_code& ec) {
  ec.clear();
  fs::remove(file, ec);
}

// A paced stream's lines are those of a stream reader, cut to within what
// its host passes on whole (the seq value of a part may pass its reserve by
// a few bytes, past 9,999 parts).
static_assert(EVENT_LINE_THRESHOLD + 16 < MONITOR_LINE_CHARS);
static_assert(MONITOR_LINE_CHARS < PACED_WRITE_BYTES);

// What fill_window took of a line's printed text.
struct Window {
  std::size_t end = 0;    // where the lines taken end in it
  bool done = false;      // they reach its end
  bool overlong = false;  // one line of it is longer than the host passes whole
  bool aligned = false;   // the byte to begin at is where a line begins
};

// Appends to `out` the whole lines that a stream reader gets of `line`
// (the parts of a cut line under `chunk_id`) from byte `from` of them on, as
// many as fit in `room` bytes. A line of a long message is made again each
// time rather than kept: only the line being made is held.
Window fill_window(const EventLine& line, std::string_view chunk_id, std::size_t from, std::size_t room,
                   std::string& out) {
  Window window;
  window.aligned = from == 0;
  std::string current;
  std::size_t added = 0;
  window.done = print_stream_lines(line, chunk_id, [&](std::string_view bytes) {
    current.append(bytes);
    // With its line feed.
    if (current.size() > MONITOR_LINE_CHARS + 1) {
      window.overlong = true;
      return false;
    }
    if (current.empty() || current.back() != '\n') return true;
    if (window.end >= from) {
      if (added + current.size() > room) return false;
      out.append(current);
      added += current.size();
    }
    window.end += current.size();
    window.aligned = window.aligned || window.end == from;
    current.clear();
    return true;
  });
  // Lines that begin past its end: nothing from there is theirs.
  window.done = window.done && window.aligned;
  return window;
}

// The message as a plain msg line, for when a line of its own would be
// longer than the host passes whole (an envelope whose attributes are too
// long to cut it by, a long pulse): escaped, it is cut into parts like any
// other, and reaches the reader whole. A sender id longer than any perch's
// names nobody, and would make that line too long to cut as well.
EventLine plain_line(const Incoming& m) {
  return msg_event_line(m.from.size() <= MAX_PERCH_ID_BYTES ? std::string_view(m.from) : std::string_view(), m.body);
}

// What a message is to a paced write.
struct Measured {
  enum Kind {
    Fits,     // its lines are in `lines`, and fit the room given
    Short,    // its lines fit a write, but not the room given
    Long,     // they are longer than any write: it goes out spread over several
    Unpaced,  // no line of the host's can carry it
  } kind = Fits;
  bool plain = false;  // it goes as a plain msg line
  std::string lines;
};

Measured measure_for_write(const EventLine& line, const Incoming& m, std::size_t room) {
  Measured measured;
  const std::string chunk_id = new_chunk_id();
  Window window = fill_window(line, chunk_id, 0, PACED_WRITE_BYTES, measured.lines);
  if (window.overlong) {
    measured.plain = true;
    measured.lines.clear();
    window = fill_window(plain_line(m), chunk_id, 0, PACED_WRITE_BYTES, measured.lines);
  }
  if (window.overlong) measured.kind = Measured::Unpaced;
  else if (!window.done) measured.kind = Measured::Long;
  else if (measured.lines.size() > room) measured.kind = Measured::Short;
  return measured;
}

}  // namespace

std::optional<EventLine> line_for_message(std::string_view self_id, std::string_view from, std::string_view body) {
  // A pulse passes bare only as one line of text; more lines would reach
  // the reader as lines of the sender's making.
  if (body_skips_event_wrap(body) && !holds_control_characters(body)) return EventLine::verbatim(body);
  return choose_event_line(self_id, from, body);
}

Receiver::Receiver(fs::path perch) : perch_(std::move(perch)) {}

std::optional<platform::FileLock> Receiver::lock_drain() const {
  return platform::FileLock::acquire(perch_ / DRAIN_LOCK_FILE, DRAIN_LOCK_TIMEOUT);
}

sqlite::Database* Receiver::spool() {
  // A spool removed or replaced under the listener would otherwise be one
  // that no other process sees.
  auto identity = platform::file_identity(perch_ / SPOOL_FILE_NAME);
  if (spool_ && identity && identity == spool_file_) return &*spool_;
  // Rows printed from the old file are marked there, where their ids hold;
  // a long message going out from it is no row of the new one.
  mark_settled_rows();
  if (spool_) {
    end_spread();
    held_back_.clear();
  }
  spool_.reset();
  auto db = open_spool_at(perch_);
  if (!db || !prepare_frame_notes(*db)) return nullptr;
  // The listener's own writes (a frame's message, stored to be printed at
  // once, and its mark once printed) survive the listener's death without a
  // sync each: only the machine's end could undo them, which takes the
  // reader of the printed line with it too. Every other writer keeps the
  // full syncs.
  (void)db->execute("PRAGMA synchronous=NORMAL");
  // Checkpoints (two syncs each) are kept out of the way of a burst of
  // frames: they run when the listener is idle, or once the WAL has grown
  // past a bound however busy it is.
  db->checkpoint_on_demand();
  spool_.emplace(std::move(*db));
  spool_file_ = platform::file_identity(perch_ / SPOOL_FILE_NAME);
  return &*spool_;
}

std::size_t Receiver::store_frames(Listener& listener) {
  std::vector<ReceivedFrame> frames = listener.take_frames();
  if (frames.empty()) return 0;
  std::vector<Incoming> arrived;
  arrived.reserve(frames.size());
  for (ReceivedFrame& frame : frames) {
    // The payload becomes the body in place: a long message is held once.
    Incoming m = from_payload(std::move(frame.payload));
    m.frame = std::move(frame);
    arrived.push_back(std::move(m));
  }
  // Frames that arrived together are stored in one transaction, and each
  // sender is answered once it has committed.
  sqlite::Database* db = spool();
  std::vector<FrameToStore> group;
  std::vector<platform::TcpStream*> connections;
  if (db) {
    group.reserve(arrived.size());
    connections.reserve(arrived.size());
    for (Incoming& m : arrived) {
      group.push_back({m.from, m.body, m.frame->sender_port});
      connections.push_back(&m.frame->connection);
    }
  }
  auto stored = db ? store_frame_messages(*db, perch_, group, [&connections] { return frames_withdrawn(connections); })
                   : SpoolResult<std::vector<FrameStored>>(Err{sqlite::Error{0, "no spool"}});
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    Incoming& m = arrived[i];
    if (!stored)
      unstored_.push_back(std::move(m));
    else if ((*stored)[i] == FrameStored::Stored)
      acknowledge_frame(*m.frame);
    else
      m.frame->connection.close();  // withdrawn: its sender stores the message
  }
  checkpoint_from(BUSY_CHECKPOINT_FRAMES);
  return arrived.size();
}

std::vector<Incoming> Receiver::begin_pass(std::optional<std::size_t> limit) {
  retry_settling();
  std::vector<Incoming> taken;
  // A pass is a chunk: a long spool is printed over several passes, each
  // marking its rows, so that neither memory nor what a kill prints again
  // grows with the spool.
  const std::size_t most = std::min(limit.value_or(DRAIN_CHUNK_ROWS), DRAIN_CHUNK_ROWS);
  if (most == 0) return taken;
  std::size_t bytes = 0;
  const auto full = [&] { return taken.size() >= most || bytes >= DRAIN_CHUNK_BYTES; };
  const auto take = [&](Incoming&& m) {
    bytes += m.body.size();
    taken.push_back(std::move(m));
  };
  std::size_t kept = 0;
  while (kept < unstored_.size() && !full()) take(std::move(unstored_[kept++]));
  unstored_.erase(unstored_.begin(), unstored_.begin() + static_cast<std::ptrdiff_t>(kept));
  if (full()) return taken;
  drain_lock_ = lock_drain();
  if (!drain_lock_) return taken;

  // Rows printed before but still unmarked are passed over unread, and so
  // is the long message going out in parts, read apart: its body, however
  // long, keeps no message behind it out of the pass. The peek's limit
  // still counts them, so it grows by their number.
  std::set<std::int64_t> passed_over = unmarked_rows_;
  if (spreading_) passed_over.insert(spreading_->row_id);
  const auto rows_wanted = static_cast<std::int64_t>(most - taken.size() + passed_over.size());
  if (sqlite::Database* db = spool()) {
    if (auto rows = peek_non_deferred_on(*db, rows_wanted, DRAIN_CHUNK_BYTES - bytes, passed_over))
      for (SpooledMessage& row : *rows) {
        if (full()) break;
        take(from_row(std::move(row)));
      }
    if (spreading_) {
      // A long message whose row is no longer pending was taken by another
      // drainer: its spread ends. One that cannot be read now waits.
      auto row = peek_pending_row_on(*db, spreading_->row_id);
      if (row && *row)
        taken.push_back(from_row(std::move(**row)));
      else if (row)
        end_spread();
    }
  }
  if (!full())
    for (const fs::path& file : inbox_message_files_at(perch_)) {
      if (full()) break;
      if (undeleted_files_.contains(file)) continue;
      auto text = read_inbox_file(file);
      if (text)
        take(from_file(file, std::move(*text)));
      else
        report_unreadable(file, text.error());
    }
  if (taken.empty()) end_pass();
  return taken;
}

PrintOutcome Receiver::print(std::string_view self_id, const Incoming& m, bool psyche, platform::StandardOutput& out,
                             Listener& listener) {
  auto line = line_for_message(self_id, m.from, m.body);
  if (!line) return PrintOutcome::Hidden;
  // The line goes out as it is made, a block at a time: neither the escaped
  // body nor the parts of a long message are ever whole in memory.
  std::string block;
  PrintOutcome outcome = PrintOutcome::Printed;
  const auto flush = [&] {
    outcome = write_out(block, out, listener);
    block.clear();
    return outcome == PrintOutcome::Printed;
  };
  const bool printed = print_event_line(*line, psyche, [&](std::string_view bytes) {
    block.append(bytes);
    return block.size() < OUTPUT_BLOCK_BYTES || flush();
  });
  if (printed && !block.empty()) (void)flush();
  return outcome;
}

PrintOutcome Receiver::print_to_pass(std::string_view self_id, Incoming& m, bool psyche,
                                     platform::StandardOutput& out, Listener& listener) {
  // What the pass has made goes out once it holds a block, before this line
  // is begun.
  if (pass_text_.size() >= OUTPUT_BLOCK_BYTES)
    if (const PrintOutcome written = flush_printed(out, listener); written != PrintOutcome::Printed) return written;
  auto line = line_for_message(self_id, m.from, m.body);
  if (!line) return PrintOutcome::Hidden;
  // Most lines are short: made straight into the text of the pass.
  if (append_short_line(*line, psyche, pass_text_)) {
    awaiting_.push_back({&m, pass_text_.size()});
    return PrintOutcome::Printed;
  }
  // A full block goes out before the next piece is added, never after the
  // last one: the line's end stays in the pass, whose write settles it.
  PrintOutcome outcome = PrintOutcome::Printed;
  const bool printed = print_event_line(*line, psyche, [&](std::string_view bytes) {
    if (!bytes.empty() && pass_text_.size() >= OUTPUT_BLOCK_BYTES) {
      outcome = flush_printed(out, listener);
      if (outcome != PrintOutcome::Printed) return false;
    }
    pass_text_.append(bytes);
    return true;
  });
  // A line cut short by a failed write is not printed: what it holds of the
  // line is dropped with the rest of the pass.
  if (!printed) {
    pass_text_.clear();
    return outcome;
  }
  awaiting_.push_back({&m, pass_text_.size()});
  return PrintOutcome::Printed;
}

PacedWrite Receiver::write_paced(std::string_view self_id, std::vector<Incoming>& batch, platform::StandardOutput& out,
                                 Listener& listener) {
  PacedWrite result;
  const platform::Deadline now = platform::SteadyClock::now();
  // The message of the spread under way, once this pass has taken it.
  Incoming* spread = nullptr;
  // A short message that did not fit closes the write to those behind it,
  // so that short messages keep their order.
  bool shorts_closed = false;
  std::set<std::int64_t> seen;
  // A perch has one spread at a time: another listener's that still lives
  // keeps its message, and this one begins none.
  const std::optional<SpreadNote> foreign = spreading_ ? std::nullopt : live_spread_note(perch_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Incoming& m = batch[i];
    if (!still_wanted(m)) continue;
    if (spreading_ && m.row_id == spreading_->row_id) {
      spread = &m;
      continue;
    }
    if (foreign && m.row_id == foreign->row_id) {
      keep_for_later(m);
      continue;
    }
    auto line = line_for_message(self_id, m.from, m.body);
    if (!line) {
      settle(m);
      continue;
    }
    // While a spread is under way it keeps a share of every write; but the
    // first short message of a write may have it whole, unless the write
    // before gave the spread nothing: no short message waits more than one
    // write behind a long one, and the long one moves at least every other
    // write.
    const bool whole_write = !spreading_ || (pass_text_.empty() && !spread_gave_way_);
    const std::size_t limit = whole_write ? PACED_WRITE_BYTES : PACED_WRITE_BYTES - SPREAD_SHARE_BYTES;
    Measured measured = measure_for_write(*line, m, shorts_closed ? 0 : limit - std::min(limit, pass_text_.size()));
    switch (measured.kind) {
      case Measured::Fits:
        pass_text_.append(measured.lines);
        awaiting_.push_back({&m, pass_text_.size()});
        result.printed = true;
        continue;
      case Measured::Short:
        shorts_closed = true;
        keep_for_later(m);
        continue;
      case Measured::Long: break;
      case Measured::Unpaced: {
        const PrintOutcome outcome = print_to_pass(self_id, m, false, out, listener);
        if (outcome == PrintOutcome::Printed) {
          result.printed = true;
          continue;
        }
        for (std::size_t k = i; k < batch.size(); ++k) keep_for_later(batch[k]);
        result.outcome = outcome;
        return result;
      }
    }
    // A message a hook's block can show whole is left to the session's
    // hooks for a while first: they show it at once, where the stream would
    // take many writes. Its time runs behind another spread too.
    bool held_back = false;
    if (m.row_id && fits_kiv_messages_block(m.from, m.body)) {
      seen.insert(*m.row_id);
      const platform::Deadline since = held_back_.try_emplace(*m.row_id, now).first->second;
      held_back = now - since < spread_hold_back_;
      if (held_back && !spreading_)
        result.retry_at = std::min(result.retry_at.value_or(platform::Deadline::max()), since + spread_hold_back_);
    }
    // One spread at a time.
    if (spreading_ || foreign || held_back) {
      keep_for_later(m);
      continue;
    }
    // Its parts go out over as many writes as they need; it stays a pending
    // row until the write with its last one, so that a stop in between
    // loses nothing. A message that cannot wait as a row (the spool cannot
    // be written) goes out whole at once, unpaced.
    if (!hold(m)) {
      const PrintOutcome outcome = print_to_pass(self_id, m, false, out, listener);
      if (outcome != PrintOutcome::Printed) {
        for (std::size_t k = i; k < batch.size(); ++k) keep_for_later(batch[k]);
        result.outcome = outcome;
        return result;
      }
      result.printed = true;
      continue;
    }
    // Its note goes first: without it the hooks would show the message
    // whole while its parts go out.
    SpreadNote note{*m.row_id, platform::current_pid(), new_chunk_id(), 0, measured.plain};
    if (!write_spread_note(perch_, note)) {
      keep_for_later(m);
      continue;
    }
    spreading_ = std::move(note);
    spread = &m;
  }
  std::erase_if(held_back_, [&](const auto& held) { return !seen.contains(held.first); });

  // The spread takes what is left of the write.
  bool spread_done = false;
  const std::uint64_t spread_sent = spreading_ ? spreading_->sent : 0;
  if (spread && spreading_) {
    const std::optional<EventLine> line =
        spreading_->plain ? plain_line(*spread) : line_for_message(self_id, spread->from, spread->body);
    const std::size_t before = pass_text_.size();
    Window window;
    if (line)
      window = fill_window(*line, spreading_->chunk_id, spreading_->sent,
                           PACED_WRITE_BYTES - std::min(before, PACED_WRITE_BYTES), pass_text_);
    if (!line || !window.aligned || window.overlong) {
      // Where the note says it stood is no place in its lines (a note from
      // another version of the program): it cannot go on, and is whole
      // again for any road.
      pass_text_.resize(before);
      end_spread();
    } else if (window.done) {
      awaiting_.push_back({spread, pass_text_.size()});
      spread_done = true;
    } else {
      spreading_->sent = window.end;
    }
    spread_gave_way_ = spreading_ && spreading_->sent == spread_sent && !spread_done;
  }
  result.wrote = !pass_text_.empty();
  result.outcome = flush_printed(out, listener);
  // The note says how far it has gone, for a successor.
  if (spread_done && result.outcome == PrintOutcome::Printed)
    end_spread();
  else if (spreading_ && spreading_->sent != spread_sent)
    (void)write_spread_note(perch_, *spreading_);
  return result;
}

void Receiver::resume_spread(const SpreadNote& note) { spreading_ = note; }

void Receiver::end_spread() {
  if (!spreading_) return;
  spreading_.reset();
  spread_gave_way_ = false;
  remove_spread_note(perch_);
}

PrintOutcome Receiver::flush_printed(platform::StandardOutput& out, Listener& listener) {
  const std::uint64_t write = pass_text_.empty() ? writes_ : ++writes_;
  const std::uint64_t start = bytes_written_;
  // A message is settled as soon as its whole line has gone out, so that its
  // mark is not held up by a reader that then reads no more.
  std::size_t settled = 0;
  const PrintOutcome outcome = write_out(pass_text_, out, listener, [&](std::size_t gone_out) {
    // The time its line went out, after any wait for room: the give-back
    // judges by it.
    const platform::Deadline now = platform::SteadyClock::now();
    for (; settled < awaiting_.size() && awaiting_[settled].end <= gone_out; ++settled) {
      Incoming& m = *awaiting_[settled].message;
      settle(m);
      if (remember_window_ && m.row_id) remembered_.push_back({now, write, start + awaiting_[settled].end, *m.row_id});
    }
  });
  for (std::size_t i = settled; i < awaiting_.size(); ++i) keep_for_later(*awaiting_[i].message);
  awaiting_.clear();
  pass_text_.clear();
  const platform::Deadline now = platform::SteadyClock::now();
  if (remember_window_)
    while (!remembered_.empty() && now - remembered_.front().when > *remember_window_ &&
           bytes_written_ - remembered_.front().end > RECALL_KEPT_BYTES)
      remembered_.pop_front();
  return outcome;
}

PrintOutcome Receiver::write_out(std::string_view text, platform::StandardOutput& out, Listener& listener,
                                 const std::function<void(std::size_t)>& gone_out) {
  std::size_t written_in_all = 0;
  while (!text.empty()) {
    if (platform::stop_requested()) return PrintOutcome::Stopped;
    std::size_t written = 0;
    switch (out.write_some(text, written)) {
      case platform::OutputWrite::Written:
        text.remove_prefix(written);
        written_in_all += written;
        bytes_written_ += written;
        if (gone_out) gone_out(written_in_all);
        continue;
      case platform::OutputWrite::Closed: return PrintOutcome::OutputClosed;
      case platform::OutputWrite::Blocked: break;
    }
    // The reader is slow: what it has read is marked before the wait, and
    // its senders are served meanwhile, their messages stored for the
    // passes after this one.
    mark_settled_rows();
    switch (listener.wait(platform::Deadline::max(), out.handle())) {
      case platform::WaitOutcome::Stopped: return PrintOutcome::Stopped;
      case platform::WaitOutcome::Failed: return PrintOutcome::OutputClosed;
      default: break;
    }
    store_frames(listener);
  }
  return PrintOutcome::Printed;
}

bool Receiver::still_wanted(Incoming& m) {
  // A frame whose sender gave up waiting for the receipt: the sender stores
  // the message itself, so it is let go here unprinted and unstored.
  if (!m.frame || !frame_withdrawn(m.frame->connection)) return true;
  m.frame->connection.close();
  m.frame.reset();
  return false;
}

void Receiver::settle(Incoming& m) {
  // A file leaves no trace to recall once removed: its message becomes a row.
  if (remember_window_ && m.file) (void)hold(m);
  // The text goes first: marking a row makes SQLite read and write the whole
  // row again, and a long message is not to be held a third time meanwhile.
  std::string().swap(m.body);
  if (m.frame) acknowledge_frame(*m.frame);
  if (m.row_id) {
    const platform::Deadline now = platform::SteadyClock::now();
    if (rows_to_mark_.empty()) first_to_mark_ = now;
    rows_to_mark_.push_back(*m.row_id);
    if (rows_to_mark_.size() >= DRAIN_CHUNK_ROWS || platform::SteadyClock::now() - first_to_mark_ >= MARK_DELAY)
      mark_settled_rows();
  }
  if (m.file) {
    std::error_code ec;
    remove_file(*m.file, ec);
    if (ec) undeleted_files_.insert(*m.file);
  }
}

std::optional<std::int64_t> Receiver::hold(Incoming& m) {
  if (m.row_id) return m.row_id;
  sqlite::Database* db = spool();
  if (!db) return std::nullopt;
  auto stored = spool_message_on(*db, perch_, m.from, m.body);
  if (!stored) return std::nullopt;
  if (m.file) {
    std::error_code ec;
    remove_file(*m.file, ec);
    if (ec) {
      // The file stays and would be read again: the copy goes instead.
      (void)mark_delivered_on(*db, {*stored});
      return std::nullopt;
    }
    m.file.reset();
  }
  if (m.frame) {
    acknowledge_frame(*m.frame);
    m.frame.reset();
  }
  m.row_id = *stored;
  return m.row_id;
}

void Receiver::remember_written(std::chrono::milliseconds window) { remember_window_ = window; }

std::size_t Receiver::give_back_last_writes(platform::Deadline since, std::size_t writes) {
  std::vector<std::int64_t> ids;
  for (const Written& w : remembered_)
    if (w.when >= since && w.write + writes > writes_) ids.push_back(w.row_id);
  return give_back(std::move(ids));
}

std::size_t Receiver::give_back_unread(std::uint64_t unread) {
  std::vector<std::int64_t> ids;
  for (const Written& w : remembered_)
    if (w.end + unread > bytes_written_) ids.push_back(w.row_id);
  return give_back(std::move(ids));
}

std::size_t Receiver::give_back(std::vector<std::int64_t> ids) {
  mark_settled_rows();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Each row once: given back, it is the next drainer's.
  std::erase_if(remembered_, [&](const Written& w) { return std::binary_search(ids.begin(), ids.end(), w.row_id); });
  // Rows whose marks failed are pending still; the others go back with
  // them. A spool replaced since holds other rows under these ids.
  std::erase_if(ids, [&](std::int64_t id) { return unmarked_rows_.contains(id); });
  if (ids.empty() || !spool_ || platform::file_identity(perch_ / SPOOL_FILE_NAME) != spool_file_) return 0;
  return mark_pending_again_on(*spool_, perch_, ids) ? ids.size() : 0;
}

void Receiver::keep_for_later(Incoming& m) {
  if (m.frame && still_wanted(m) && spool_message_at(perch_, m.from, m.body)) acknowledge_frame(*m.frame);
}

void Receiver::mark_settled_rows() {
  if (rows_to_mark_.empty()) return;
  // Marked on the connection the rows were read from: a spool replaced
  // since holds other rows under the same ids.
  if (!spool_ || !mark_delivered_together_on(*spool_, rows_to_mark_))
    unmarked_rows_.insert(rows_to_mark_.begin(), rows_to_mark_.end());
  rows_to_mark_.clear();
  checkpoint_from(BUSY_CHECKPOINT_FRAMES);
}

void Receiver::checkpoint_from(std::int64_t frames) {
  // A checkpoint that cannot finish (a reader still in the WAL) is tried
  // again at the next chance.
  if (spool_ && spool_->wal_frames() >= frames) (void)spool_->checkpoint();
}

void Receiver::rest() { checkpoint_from(IDLE_CHECKPOINT_FRAMES); }

void Receiver::end_pass() {
  // The marks go before the lock: another drainer must find them made.
  mark_settled_rows();
  drain_lock_.reset();
}

void Receiver::report_unreadable(const fs::path& file, const std::error_code& why) {
  // Gone: another drainer took it.
  if (why == std::errc::no_such_file_or_directory) return;
  if (!reported_files_.insert(file).second) return;
  std::string reason = why.message();
  if (why == std::errc::invalid_argument) reason = "not a regular file";
  if (why == std::errc::too_many_symbolic_link_levels) reason = "a symbolic link";
  if (why == std::errc::file_too_large) reason = "larger than a message may be";
  if (why == std::errc::illegal_byte_sequence) reason = "not UTF-8";
  kiv_warn("left " + printable(lossy_utf8(platform::utf8_of(file))) + " in the inbox unread: " + reason);
}

void Receiver::retry_settling() {
  if (!unmarked_rows_.empty()) {
    const std::vector<std::int64_t> ids(unmarked_rows_.begin(), unmarked_rows_.end());
    if (mark_delivered_at(perch_, ids)) unmarked_rows_.clear();
  }
  std::erase_if(undeleted_files_, [](const fs::path& file) {
    std::error_code ec;
    remove_file(file, ec);
    return !ec;
  });
}

void Receiver::keep_backlog(Listener& listener, std::chrono::milliseconds grace) {
  const auto until = platform::SteadyClock::now() + grace;
  for (;;) {
    store_frames(listener);
    for (Incoming& m : unstored_) keep_for_later(m);
    unstored_.clear();
    if (!listener.busy() || platform::SteadyClock::now() >= until) return;
    // Often after a stop request, which does not cut this wait short.
    (void)listener.wait(until, std::nullopt, false);
  }
}

Result<MailboxMark, std::string> Receiver::mark_mailboxes() const {
  MailboxMark mark;
  if (spool_exists_at(perch_)) {
    auto last = last_row_id_at(perch_);
    if (!last)
      return Err{"could not read the spool of " + platform::utf8_of(perch_.filename()) + ": " + last.error().message};
    mark.last_row_id = *last;
  }
  for (const fs::path& file : inbox_message_files_at(perch_))
    mark.inbox_files.insert(platform::utf8_of(file.filename()));
  return mark;
}

std::optional<Incoming> Receiver::take_first_after(
    MailboxMark& mark, const std::function<bool(std::string_view from, std::string_view body)>& match) {
  auto lock = lock_drain();
  if (!lock) return std::nullopt;
  // The spool is read only once it exists, so that waiting creates nothing.
  if (spool_exists_at(perch_)) {
    auto row = take_first_matching_at(perch_, mark.last_row_id,
                                      [&](const SpooledMessage& m) { return match(m.from_id, m.body); });
    // A failed read (a busy database, say) is tried again at the next look.
    if (row && *row) return from_row(std::move(**row));
  }
  for (const fs::path& file : inbox_message_files_at(perch_)) {
    std::string name = platform::utf8_of(file.filename());
    if (mark.inbox_files.contains(name)) continue;
    auto text = read_inbox_file(file);
    if (!text) {
      mark.inbox_files.insert(std::move(name));
      continue;
    }
    Incoming m = from_payload(std::move(*text));
    if (!match(m.from, m.body)) {
      mark.inbox_files.insert(std::move(name));
      continue;
    }
    // Gone without an error: another reader took it first.
    std::error_code ec;
    if (fs::remove(file, ec)) return m;
  }
  return std::nullopt;
}

}  // namespace kiv
