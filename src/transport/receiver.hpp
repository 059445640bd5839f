#pragma once
// The receiving half of the message road: the messages waiting for one
// perch, taken out of its three mailboxes (a frame on the listener's
// connection, a row of its spool, a file of its inbox), the line each is
// printed as, and their letting go.
//
// A frame's receipt means "stored": the listener stores each frame's message
// in the perch's spool before it answers, then prints it from there like any
// spooled message. Its sender never waits on the printing, and a print that
// blocks on a slow reader never races a copy the sender spooled itself.
//
// Delivery is at least once: a message leaves its mailbox only once it has
// been printed (settle), so a reader killed at any moment loses none. The
// rows printed are marked together, once per pass of at most
// DRAIN_CHUNK_ROWS or after MARK_DELAY, whichever comes first: a reader
// killed mid-drain prints again at most those rows next time. Rows and files are taken under
// the perch's drain lock, held from the look into the mailbox until the
// marks, so that two drainers of one perch never hand out one message twice.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "platform/output.hpp"
#include "transport/event_line.hpp"
#include "transport/listener.hpp"
#include "transport/spread_note.hpp"
#include "transport/sqlite.hpp"
#include "transport/stream_pacer.hpp"

namespace kiv {

// The line that a perch `self_id` prints for a message: a pulse body as it
// is when it is one line of text, else the event line; absent for a notice
// from another perch, which stays unprinted. Never more than one line. It
// views `body`.
std::optional<EventLine> line_for_message(std::string_view self_id, std::string_view from, std::string_view body);

// The file in a perch folder whose lock a drainer holds.
inline constexpr std::string_view DRAIN_LOCK_FILE = ".drain-lock";

// What a listener that holds the message it printed for its reader writes
// on standard error, followed by the spool row's id: the reader marks the
// row delivered itself once it has dealt with the message.
inline constexpr std::string_view HELD_ROW_TAG = "HELD_ROW:";

// The most spool rows one pass takes, and the longest a printed row waits
// for its mark.
inline constexpr std::size_t DRAIN_CHUNK_ROWS = 64;
inline constexpr std::chrono::milliseconds MARK_DELAY{10};
// The WAL sizes (in frames of one page) at which the listener checkpoints its
// spool: when idle (whatever its WAL holds, so that the spool file itself
// holds what the listener stored before it went idle), and however busy it is.
inline constexpr std::int64_t IDLE_CHECKPOINT_FRAMES = 1;
inline constexpr std::int64_t BUSY_CHECKPOINT_FRAMES = 4000;

// The most bytes of message bodies one pass takes (it always takes at least
// one message): the messages of a pass are held together until it ends,
// and a long one is held alone.
inline constexpr std::size_t DRAIN_CHUNK_BYTES = 1024 * 1024;

// How much printed text is gathered before it is written out.
inline constexpr std::size_t OUTPUT_BLOCK_BYTES = 64 * 1024;

// The most output whose rows remember_written keeps: a pipe holds no more
// unread (its largest size unless the machine's owner raised it).
inline constexpr std::uint64_t RECALL_KEPT_BYTES = 1024 * 1024;

// How long a drainer waits for another drainer of the same perch; past it
// the pass takes nothing from the spool and the inbox.
inline constexpr std::chrono::milliseconds DRAIN_LOCK_TIMEOUT{5000};

// A message taken from one of the mailboxes, and where it stays until it is
// settled: the frame whose sender waits for the receipt (only one whose
// message could not be stored), the spool row still pending, or the inbox
// file still in place.
struct Incoming {
  std::string from;  // empty for an anonymous sender, or one that is not an id
  std::string body;
  std::optional<ReceivedFrame> frame{};
  std::optional<std::int64_t> row_id{};
  std::optional<std::filesystem::path> file{};
};

// What was in a perch's spool and inbox at one moment: only what comes later
// can be an answer to a message sent after it.
struct MailboxMark {
  std::int64_t last_row_id = 0;
  std::set<std::string> inbox_files;
};

enum class PrintOutcome {
  Printed,
  Hidden,        // a notice that stays unprinted
  OutputClosed,  // the reader has gone
  Stopped,       // a stop request came while the output had no room
};

// The least room of a paced write that a message going out in parts over
// several writes keeps for its next lines while short messages wait: both
// move on, a short one never more than one write behind.
inline constexpr std::size_t SPREAD_SHARE_BYTES = PACED_WRITE_BYTES / 2;
// How long a message too long for one write, that a hook's block can show
// whole, is left to the session's hooks before a paced stream begins to
// send it in parts: a hook shows it at once, where the stream takes a write
// per 1,400 bytes.
inline constexpr std::chrono::milliseconds SPREAD_HOLD_BACK{5000};

// What one paced write did.
struct PacedWrite {
  // Printed, or why the run is to end (the reader gone, a stop request).
  PrintOutcome outcome = PrintOutcome::Printed;
  bool wrote = false;    // a write was made
  bool printed = false;  // a message went out whole in it
  // When a message held back for the hooks may begin to go out in parts.
  std::optional<platform::Deadline> retry_at;
};

class Receiver {
 public:
  explicit Receiver(std::filesystem::path perch);

  // Stores the message of every frame the listener has read whole, then
  // answers its sender. A frame its sender has withdrawn is let go (the
  // sender stores the message itself); one whose message cannot be stored
  // (a spool that is not a database) is kept, to be printed first and
  // answered then. How many frames it took.
  std::size_t store_frames(Listener& listener);

  // Opens a pass: the frames kept unstored, then the pending rows of the
  // spool that are not deferred, then the readable files of the inbox,
  // oldest first, at most `limit` (and at most DRAIN_CHUNK_ROWS, and no
  // more once their bodies reach DRAIN_CHUNK_BYTES) in all, the rows and files under the
  // perch's drain lock (none when another drainer keeps it past
  // DRAIN_LOCK_TIMEOUT). Messages printed in an earlier pass whose letting
  // go failed are skipped and let go again first. The lock is kept until
  // end_pass when anything was taken.
  std::vector<Incoming> begin_pass(std::optional<std::size_t> limit);

  // Prints the message's line whole, serving the listener's senders for as
  // long as the output has no room: a slow reader holds up no sender. The
  // line is escaped, cut and written a block at a time.
  PrintOutcome print(std::string_view self_id, const Incoming& message, bool psyche, platform::StandardOutput& out,
                     Listener& listener);
  // Writes the text whole in the same way; `gone_out` (when given) is told
  // after each write how much of the text has gone out in all, so before any
  // wait for room and the marks made then.
  PrintOutcome write_out(std::string_view text, platform::StandardOutput& out, Listener& listener,
                         const std::function<void(std::size_t)>& gone_out = {});

  // Prints the message's line as print does, but into the text of the pass,
  // which goes out once it holds OUTPUT_BLOCK_BYTES (a long line as it is
  // made, a block at a time) and at flush_printed: the lines of a pass leave
  // in one write, not one each, and their reader is woken once. The message
  // is settled once its whole line has gone out; until then it stays where
  // it is (the caller's batch, which must not move). Printed means made; a
  // write that fails on the way is told as its outcome, the message then
  // not printed.
  PrintOutcome print_to_pass(std::string_view self_id, Incoming& message, bool psyche,
                             platform::StandardOutput& out, Listener& listener);
  // Writes what the pass has printed and settles each message whose whole
  // line went out; one that did not go out whole (the reader gone, a stop
  // request) is kept for later.
  PrintOutcome flush_printed(platform::StandardOutput& out, Listener& listener);
  // Whether the pass has printed nothing yet.
  bool nothing_printed() const { return pass_text_.empty(); }

  // One write of a stream whose host passes lines on under a budget: whole
  // lines of at most PACED_WRITE_BYTES from the batch, the rest kept for a
  // later write. Short messages go first, in order, while they fit. A
  // message longer than one write goes out in parts over several writes,
  // one such spread at a time, under one chunk id, in what is left of each
  // write (at least SPREAD_SHARE_BYTES of it while short messages wait); it
  // stays a pending row until the write with its last part, and the note of
  // the spread (spread_note) tells the session's hooks to leave it to the
  // stream meanwhile. One that a hook's block can show whole is left to the
  // hooks for SPREAD_HOLD_BACK first. A line longer than the host passes
  // whole (MONITOR_LINE_CHARS) is never written: such a message goes as a
  // plain msg line, cut into parts. A message that no such line can carry,
  // or that cannot wait as a row (the spool cannot be written), goes out
  // whole at once, as print_to_pass prints it.
  PacedWrite write_paced(std::string_view self_id, std::vector<Incoming>& batch, platform::StandardOutput& out,
                         Listener& listener);
  // How long a message that a hook's block can show whole is left to the
  // hooks before it is spread (SPREAD_HOLD_BACK unless set).
  void hold_back_spreads(std::chrono::milliseconds hold) { spread_hold_back_ = hold; }
  // Carries on the spread that the note of this process says a run before
  // it had under way (the successor of a handoff).
  void resume_spread(const SpreadNote& note);
  // Ends the spread under way, if any: its message, still a pending row, is
  // free for any road again. At a stream's end, and when its row is gone.
  void end_spread();

  // Whether a kept frame whose sender has withdrawn it is still to be
  // printed: false (and the frame dropped) once the sender has given up.
  bool still_wanted(Incoming& message);

  // Makes the message a pending row of the spool, for a reader that marks it
  // delivered itself once it has dealt with it: a kept frame is stored
  // first, then answered; an inbox file is stored first, then removed. The
  // row's id; absent (the message left as it was) when it cannot be stored.
  std::optional<std::int64_t> hold(Incoming& message);

  // Lets go of a message that has been printed, or is not to be printed:
  // its text dropped, the frame answered, the row marked delivered (with the
  // other rows of the pass, by end_pass or once MARK_DELAY has passed), the
  // file removed.
  void settle(Incoming& message);

  // From now on remembers the rows whose lines the pass writes, where in
  // the output each line ends and which write carried it, so that a reader
  // that may have dropped its last lines can have them given back; an inbox
  // file it lets go of is made a spool row first, so that it can be given
  // back too. Only the rows of the last RECALL_KEPT_BYTES of output, or of
  // writes made within `window`, are kept.
  void remember_written(std::chrono::milliseconds window);
  // Makes the rows of the last `writes` writes made at `since` or later
  // pending again (the marks still to be made first): for a stream whose
  // reader passes lines on a batch at a time and drops the batch it was
  // gathering when it stops. They stay for whoever drains the spool next,
  // the session's hooks included. How many it made pending.
  std::size_t give_back_last_writes(platform::Deadline since, std::size_t writes);
  // The same for the rows whose lines end within the last `unread` bytes
  // written: what a reader that went away left unread in its pipe.
  std::size_t give_back_unread(std::uint64_t unread);

  // Keeps a message that this run will not print for the next one: rows and
  // files stay where they are; a kept frame is stored in the spool before
  // its sender hears that it is safe (unanswered, the sender stores it).
  void keep_for_later(Incoming& message);

  // Ends the pass: its marks are made, the drain lock is let go.
  void end_pass();

  // The listener had nothing to do for a whole wait: a WAL grown since the
  // last checkpoint is copied into the spool now, out of the way of senders.
  void rest();

  // At the end of a run: stores the frames of the connections open or
  // waiting on the listener's socket, for at most `grace`, so that their
  // senders hear from the spool rather than time out.
  void keep_backlog(Listener& listener, std::chrono::milliseconds grace);

  // The perch's spool and inbox as they stand; no spool is created.
  Result<MailboxMark, std::string> mark_mailboxes() const;

  // The oldest message that arrived after `mark` and that `match` accepts,
  // taken alone under the drain lock: its row marked delivered, or its file
  // removed, at once; every other message stays. Inbox files `match`
  // refuses, or that cannot be read, are remembered in `mark`, so that they
  // are read once.
  std::optional<Incoming> take_first_after(
      MailboxMark& mark, const std::function<bool(std::string_view from, std::string_view body)>& match);

 private:
  std::optional<platform::FileLock> lock_drain() const;
  // The spool held open for the run, opened again when the file was
  // replaced (looked at when a pass opens and when frames are stored);
  // absent when it cannot be opened.
  sqlite::Database* spool();
  void retry_settling();
  // Marks the rows settled since the last marks, in one transaction.
  void mark_settled_rows();
  // Checkpoints the spool once its WAL holds at least `frames`.
  void checkpoint_from(std::int64_t frames);
  // Says once per run that a message file is left where it is: one that is
  // not a regular file, too large, or not UTF-8 would otherwise be skipped
  // in silence on every pass.
  void report_unreadable(const std::filesystem::path& file, const std::error_code& why);

  std::filesystem::path perch_;
  // The text print_to_pass has made and not yet written, and the messages
  // whose lines it holds, each with where its line ends in it.
  struct Awaiting {
    Incoming* message;
    std::size_t end;
  };
  std::string pass_text_;
  std::vector<Awaiting> awaiting_;
  std::optional<platform::FileLock> drain_lock_;
  std::optional<sqlite::Database> spool_;
  std::optional<platform::FileIdentity> spool_file_;
  // Frames whose message could not be stored, waiting for the next pass.
  std::vector<Incoming> unstored_;
  // Printed and settled, their marks still to be made, and since when.
  std::vector<std::int64_t> rows_to_mark_;
  platform::Deadline first_to_mark_{};
  // Printed, but marking the row or removing the file failed: skipped by
  // later passes, and tried again.
  std::set<std::int64_t> unmarked_rows_;
  std::set<std::filesystem::path> undeleted_files_;
  std::set<std::filesystem::path> reported_files_;
  // Rows whose lines went out, oldest first (remember_written): when, the
  // write that carried each, and where in the output its line ends.
  struct Written {
    platform::Deadline when;
    std::uint64_t write;
    std::uint64_t end;
    std::int64_t row_id;
  };
  std::optional<std::chrono::milliseconds> remember_window_;
  std::deque<Written> remembered_;
  std::uint64_t writes_ = 0;         // writes of pass text made
  std::uint64_t bytes_written_ = 0;  // bytes of output written in all
  // Makes the rows pending again, once each; how many it made so.
  std::size_t give_back(std::vector<std::int64_t> ids);

  // The spread under way: a message too long for one paced write, whose
  // lines are going out over several.
  std::optional<SpreadNote> spreading_;
  // Messages left to the hooks for a while before they are spread, by row,
  // and since when.
  std::map<std::int64_t, platform::Deadline> held_back_;
  std::chrono::milliseconds spread_hold_back_ = SPREAD_HOLD_BACK;
  // The last write carried none of the spread: a short message had it whole.
  bool spread_gave_way_ = false;
};

}  // namespace kiv
