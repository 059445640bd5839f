#pragma once
// A perch's message spool: the SQLite file "spool.db" in its folder, holding
// the messages that did not travel over a live connection, in arrival order,
// until the perch's consumers take them out. Taken rows stay in the table,
// marked delivered.
//
// Every operation has a folder form (`..._at`, the perch folder) and an id
// form that resolves the folder of a checked perch id with the parent
// inferred from the id. Each call opens its own connection.
// Drains read and mark their rows inside one write transaction, so two
// drains never hand out the same row and a failed drain marks nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "transport/sqlite.hpp"

namespace kiv {

inline constexpr std::string_view SPOOL_FILE_NAME = "spool.db";

struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;  // empty for an anonymous sender
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const SpooledMessage&) const = default;
};

// One row of the metadata drain: sender, body and creation time, unframed.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const DrainedMessage&) const = default;
};

struct SpoolStats {
  std::int64_t rows = 0;         // every row, delivered and expired ones too
  std::int64_t body_length = 0;  // SQLite's LENGTH of the bodies: characters
  bool operator==(const SpoolStats&) const = default;
};

template <class T>
using SpoolResult = Result<T, sqlite::Error>;
namespace fs = std::filesystem;

// The open sequence (folder created with its parents, WAL, busy timeout,
// table, the two column upgrades), for callers that run statements of their own.
SpoolResult<sqlite::Database> open_spool_at(const fs::path& perch);
SpoolResult<sqlite::Database> open_spool(const PerchId& id);

// Stores a pending message (deferred 0, or 1 for the deferred form: only the
// hooks' drain takes it) and then sets the perch's ".has-messages".
SpoolResult<void> spool_message_at(const fs::path& perch, std::string_view from, std::string_view body);
SpoolResult<void> spool_message(const PerchId& to, std::string_view from, std::string_view body);
// Several pending messages from `from`, in their order, in one transaction:
// all of them are stored, or none.
SpoolResult<void> spool_messages_at(const fs::path& perch, std::string_view from,
                                    const std::vector<std::string>& bodies);
SpoolResult<void> spool_messages(const PerchId& to, std::string_view from, const std::vector<std::string>& bodies);
SpoolResult<void> spool_message_deferred_at(const fs::path& perch, std::string_view from,
                                            std::string_view body);
SpoolResult<void> spool_message_deferred(const PerchId& to, std::string_view from, std::string_view body);

// spool_message_at on a connection from `open_spool_at`, for a reader that
// holds one; the new row's id.
SpoolResult<std::int64_t> spool_message_on(sqlite::Database& db, const fs::path& perch, std::string_view from,
                                           std::string_view body);

// Every pending row, deferred ones included, by ascending id; marks nothing.
SpoolResult<std::vector<SpooledMessage>> peek_all_at(const fs::path& perch);
SpoolResult<std::vector<SpooledMessage>> peek_all(const PerchId& id);

// A pending row as the statement reading it holds it: its texts are valid
// only while it is being visited.
struct SpooledView {
  std::int64_t id = 0;
  std::string_view from_id;
  std::string_view body;
  std::int64_t created_at = 0;
  bool deferred = false;
};

// peek_all_at one row at a time: each row is handed to `visit` as it is
// read, so that only one body is in memory at once, and never copied.
SpoolResult<void> peek_each_at(const fs::path& perch, const std::function<void(const SpooledView&)>& visit);

// Drained text: "__REPLY_TO__:<from>\n<body>", or the body alone for an
// anonymous row; no final line feed.
SpoolResult<std::vector<std::string>> drain_all_at(const fs::path& perch);
SpoolResult<std::vector<std::string>> drain_all(const PerchId& id);
SpoolResult<std::optional<std::string>> drain_one_at(const fs::path& perch);
SpoolResult<std::optional<std::string>> drain_one(const PerchId& id);
SpoolResult<std::vector<std::string>> drain_non_deferred_at(const fs::path& perch);
SpoolResult<std::vector<std::string>> drain_non_deferred(const PerchId& id);
SpoolResult<std::vector<DrainedMessage>> drain_non_deferred_with_metadata_at(const fs::path& perch);
SpoolResult<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(const PerchId& id);

// The oldest pending rows that are not deferred, at most `limit` of them
// (all when absent), after expired rows are purged; marks nothing. A reader
// that must lose no row even when it is killed prints a row first and marks
// it afterwards with `mark_delivered_at`. Rows whose columns do not read are
// left out, so that one of them cannot hold back the rows after it.
SpoolResult<std::vector<SpooledMessage>> peek_non_deferred_at(const fs::path& perch,
                                                              std::optional<std::int64_t> limit = std::nullopt);
// The same on a connection from `open_spool_at`, for a reader that holds it,
// which may also bound the bodies it takes: no row is read after the one
// whose body brings them to `max_bytes`, and the rows whose ids are in
// `passed_over` are left out unread (`limit` still counts them).
SpoolResult<std::vector<SpooledMessage>> peek_non_deferred_on(sqlite::Database& db,
                                                              std::optional<std::int64_t> limit = std::nullopt,
                                                              std::size_t max_bytes = SIZE_MAX,
                                                              const std::set<std::int64_t>& passed_over = {});

// The row `id` when it is pending and not deferred, read on a connection
// from `open_spool_at`; absent when it is not (delivered, gone, or of
// columns that do not read).
SpoolResult<std::optional<SpooledMessage>> peek_pending_row_on(sqlite::Database& db, std::int64_t id);

// Marks the listed rows on a connection from `open_spool_at`, each row
// committing on its own, for a reader that marks rows one by one as it lets
// go of them.
SpoolResult<void> mark_delivered_on(sqlite::Database& db, const std::vector<std::int64_t>& row_ids);

// The same in one write transaction, all or none: a reader that prints many
// rows marks them together.
SpoolResult<void> mark_delivered_together_on(sqlite::Database& db, const std::vector<std::int64_t>& row_ids);

// Makes the listed rows of the spool of `perch` pending again, all or none:
// rows a reader printed for a reader that may not have seen them. The perch
// is left as a new message leaves it, its `.has-messages` marker set, so
// that the session's hooks look for them.
SpoolResult<void> mark_pending_again_on(sqlite::Database& db, const fs::path& perch,
                                        const std::vector<std::int64_t>& row_ids);

// Makes the listed rows no longer deferred, all or none: a deferred message
// that only a listener or `poll` can show (too long for the hooks' block).
SpoolResult<void> release_deferred_at(const fs::path& perch, const std::vector<std::int64_t>& row_ids);

// Marks exactly the listed rows, all or none; an empty list opens nothing.
SpoolResult<void> mark_delivered_at(const fs::path& perch, const std::vector<std::int64_t>& row_ids);
SpoolResult<void> mark_delivered(const PerchId& id, const std::vector<std::int64_t>& row_ids);

// Live pending rows (expired ones not counted, nothing purged).
SpoolResult<std::int64_t> pending_count_at(const fs::path& perch);
SpoolResult<std::int64_t> pending_count(const PerchId& id);
SpoolResult<std::int64_t> pending_count_non_deferred_at(const fs::path& perch);
SpoolResult<std::int64_t> pending_count_non_deferred(const PerchId& id);

// The live pending rows, counted on a connection that only reads: nothing is
// created, and a spool in a folder the process may not write still counts.
// Fails for a spool that cannot be read (not a database, not a file).
SpoolResult<std::int64_t> count_pending_read_only_at(const fs::path& perch);

// Counts as `count_pending_read_only_at` does, for a caller that counts the
// spools of many perches: the quickest read of each is tried on one
// connection that only reads, attaching them in turn, so the whole look pays
// the setup of a connection once. What that read cannot count is read the
// slower way on a connection of its own, as by `count_pending_read_only_at`,
// whose result, failure included, stands. A perch without a spool file
// counts none, and none is made. Only for a process that holds no
// connection of its own to these spools (a listing).
class SpoolReader {
 public:
  SpoolResult<std::int64_t> count_pending_at(const fs::path& perch);

 private:
  std::optional<std::int64_t> count_attached(const fs::path& spool_file);
  std::optional<sqlite::Database> files_;
};

// Whether the perch folder holds a spool file, for readers that must not
// create one (the _at operations above create the folder and the file).
bool spool_exists_at(const fs::path& perch);

// The highest row id ever stored (0 for an empty table): rows stored later
// have larger ids.
SpoolResult<std::int64_t> last_row_id_at(const fs::path& perch);

// The oldest pending row after `after_id` (deferred ones included) that
// `match` accepts, marked delivered alone in one write transaction; every
// other row stays as it was.
SpoolResult<std::optional<SpooledMessage>> take_first_matching_at(
    const fs::path& perch, std::int64_t after_id, const std::function<bool(const SpooledMessage&)>& match);

// ---- Frames a listener stores -----------------------------------------------
//
// A listener stores each frame's message before it answers its sender, and
// notes in the same transaction the port the sender wrote from. A sender
// that got no receipt (the listener was killed, or stopped, between storing
// and answering) asks for that note before it stores the message itself, so
// that the message is stored once whoever stores it.

// The note a listener keeps of the frames it stored (one row per frame, kept
// for FRAME_NOTE_SECS).
inline constexpr std::string_view FRAME_NOTES_TABLE = "received_frames";
inline constexpr std::int64_t FRAME_NOTE_SECS = 120;

enum class FrameStored { Stored, Withdrawn };

// Makes the table of those notes on an open spool, once per connection.
SpoolResult<void> prepare_frame_notes(sqlite::Database& spool);

// One frame of a group that arrived together.
struct FrameToStore {
  std::string_view from;
  std::string_view body;
  std::uint16_t sender_port = 0;
};

// The frames of a group in one transaction, each stored unless `withdrawn`
// (asked once under the write lock, one answer per frame) says that its
// sender has taken it back; their outcomes in order. Their senders are
// answered after it commits: one commit for the group.
SpoolResult<std::vector<FrameStored>> store_frame_messages(sqlite::Database& spool, const fs::path& perch,
                                                           const std::vector<FrameToStore>& frames,
                                                           const std::function<std::vector<bool>()>& withdrawn);

enum class FallbackStored { AlreadyStored, Stored };

// The sender's side, after a frame it wrote from `sender_port` got no
// receipt: stores the message as spool_message_at does, unless the listener
// noted that frame (same port, sender and body, since `since`, Unix
// seconds); the two are one write transaction.
SpoolResult<FallbackStored> spool_unless_stored_at(const fs::path& perch, std::string_view from,
                                                   std::string_view body, std::uint16_t sender_port,
                                                   std::int64_t since);

SpoolResult<SpoolStats> spool_stats_at(const fs::path& perch);
SpoolResult<SpoolStats> spool_stats(const PerchId& id);

// A look at a spool for its upkeep, on a connection that only reads, as
// `count_pending_read_only_at`'s: SQLite's quick check of the file first;
// then the statistics and the live pending rows of a sound spool (every row
// of a table of the older layout, which its next writer makes pending), or
// how many pending rows of a damaged one still read. Fails for a spool that
// is missing or does not read at all.
struct SpoolCheck {
  std::optional<std::string> damage;  // the quick check's first finding; absent when sound
  SpoolStats stats;                   // of a sound spool
  std::int64_t pending = 0;
  bool operator==(const SpoolCheck&) const = default;
};
SpoolResult<SpoolCheck> check_spool_read_only_at(const fs::path& perch);
// The same look for a caller about to act on what it finds, on a connection
// that takes the usual locks: it never meets a page that a writer's
// checkpoint is copying. It changes no row, but gives a WAL spool its
// journal files where they are missing.
SpoolResult<SpoolCheck> check_spool_locked_at(const fs::path& perch);

}  // namespace kiv
