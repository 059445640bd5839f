#pragma once
// The receiving half of the message road: the messages waiting for one
// perch, taken out of its three mailboxes (a frame on the listener's
// connection, a row of its spool, a file of its inbox), the line each is
// printed as, and their letting go.
//
// Delivery is at least once: a message leaves its mailbox only once it has
// been printed (settle), so a reader killed at any moment loses none and may
// print its last message again next time. Rows and files are taken under
// the perch's drain lock, held from the look into the mailbox until the
// marks, so that two drainers of one perch never hand out one message twice.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "transport/listener.hpp"
#include "transport/sqlite.hpp"

namespace kiv {

// The line that a perch `self_id` prints for a message: a pulse body as it
// is when it is one line, else the event line; absent for a notice from
// another perch, which stays unprinted. Never more than one line.
std::optional<std::string> line_for_message(std::string_view self_id, std::string_view from,
                                            std::string_view body);

// The file in a perch folder whose lock a drainer holds.
inline constexpr std::string_view DRAIN_LOCK_FILE = ".drain-lock";

// How long a drainer waits for another drainer of the same perch; past it
// the pass takes nothing from the spool and the inbox.
inline constexpr std::chrono::milliseconds DRAIN_LOCK_TIMEOUT{5000};

// A message taken from one of the mailboxes, and where it stays until it is
// settled: the frame whose sender waits for the receipt, the spool row still
// pending, or the inbox file still in place.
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

class Receiver {
 public:
  explicit Receiver(std::filesystem::path perch);

  // Takes the frame of a connection. A frame whose sender has withdrawn it
  // is let go (its sender spools the message); a long message is stored in
  // the spool at once and answered, to come back with the spool's rows; any
  // other becomes a message of `batch`.
  void take_frame(ReceivedFrame&& frame, std::vector<Incoming>& batch);

  // Opens a pass: the pending rows of the spool that are not deferred, then
  // the readable files of the inbox, oldest first, at most `limit` in all,
  // under the perch's drain lock (none when another drainer keeps it past
  // DRAIN_LOCK_TIMEOUT). Messages printed in an earlier pass whose letting
  // go failed are skipped and let go again first. The lock is kept until
  // end_pass when anything was taken.
  std::vector<Incoming> begin_pass(std::optional<std::size_t> limit);

  // Whether a frame whose sender has withdrawn it is still to be printed:
  // false (and the frame dropped) once the sender has given up on it.
  bool still_wanted(Incoming& message);

  // Lets go of a message that has been printed, or is not to be printed:
  // the frame answered, the row marked delivered, the file removed.
  void settle(Incoming& message);

  // Keeps a message that this run will not print for the next one: rows and
  // files stay where they are; a frame is stored in the spool before its
  // sender hears that it is safe (unanswered, the sender stores it itself).
  void keep_for_later(Incoming& message);

  // Ends the pass: its marks are done, the drain lock is let go.
  void end_pass();

  // Takes the connections already waiting on the listener's socket, for at
  // most `grace`, and keeps their frames for later: a run that ends answers
  // their senders from the spool instead of leaving them to time out.
  void keep_backlog(Listener& listener, std::chrono::milliseconds grace);

  // The perch's spool and inbox as they stand; no spool is created.
  Result<MailboxMark, std::string> mark_mailboxes() const;

  // The oldest message that arrived after `mark` and that `match` accepts,
  // taken alone under the drain lock: its row marked delivered, or its file
  // removed, at once; every other message stays. Inbox files `match`
  // refuses are remembered in `mark`, so that they are read once.
  std::optional<Incoming> take_first_after(
      MailboxMark& mark, const std::function<bool(std::string_view from, std::string_view body)>& match);

 private:
  std::optional<platform::FileLock> lock_drain() const;
  void retry_settling();
  // Says once per run that a message file is left where it is: one that is
  // not a regular file, too large, or not UTF-8 would otherwise be skipped
  // in silence on every pass.
  void report_unreadable(const std::filesystem::path& file, const std::error_code& why);

  std::filesystem::path perch_;
  std::optional<platform::FileLock> drain_lock_;
  // The spool connection that marks the rows of the pass.
  std::optional<sqlite::Database> marking_;
  // Printed, but marking the row or removing the file failed: skipped by
  // later passes, and tried again.
  std::set<std::int64_t> unmarked_rows_;
  std::set<std::filesystem::path> undeleted_files_;
  std::set<std::filesystem::path> reported_files_;
};

}  // namespace kiv
