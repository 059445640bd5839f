#include "transport/spool.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/perch_path.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/spool_image.hpp"

namespace kiv {
namespace {

constexpr std::string_view CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr std::string_view ADD_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Delivered rows stay in the table for good; these two indexes keep a
// reader's look for what is still to do (the pending rows, the rows that
// can expire) from reading the whole history every time.
constexpr std::string_view INDEX_PENDING =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";
constexpr std::string_view INDEX_EXPIRING =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0";
constexpr std::string_view INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view PURGE = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view PEEK =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_ALL = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view DRAIN_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view DRAIN_NON_DEFERRED_WITH_METADATA =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// Rows whose columns do not read are left out in the statement itself, so
// that the limit counts readable rows only (the id, the row's own number,
// always reads). A negative limit is none.
constexpr std::string_view PEEK_NON_DEFERRED =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND typeof(from_id) = 'text' AND typeof(body) = 'text' AND typeof(created_at) = 'integer' "
    "ORDER BY id ASC LIMIT ?1";
constexpr std::string_view PEEK_PENDING_ROW =
    "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1 AND delivered = 0 AND deferred = 0";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view MARK_PENDING = "UPDATE messages SET delivered = 0 WHERE id = ?1";
constexpr std::string_view RELEASE_DEFERRED = "UPDATE messages SET deferred = 0 WHERE id = ?1";
constexpr std::string_view PENDING_COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view PENDING_COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view LAST_ROW_ID = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view PENDING_AFTER =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY id ASC";
constexpr std::string_view CREATE_FRAME_NOTES =
    "CREATE TABLE IF NOT EXISTS received_frames (\n"
    "            sender_port INTEGER NOT NULL,\n"
    "            message_id INTEGER NOT NULL,\n"
    "            received_at INTEGER NOT NULL\n"
    "        )";
constexpr std::string_view INDEX_FRAME_NOTES =
    "CREATE INDEX IF NOT EXISTS received_frames_at ON received_frames (received_at)";
constexpr std::string_view NOTE_FRAME =
    "INSERT INTO received_frames (sender_port, message_id, received_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view FORGET_OLD_NOTES = "DELETE FROM received_frames WHERE received_at < ?1";
constexpr std::string_view FIND_NOTE =
    "SELECT 1 FROM received_frames f JOIN messages m ON m.id = f.message_id WHERE f.sender_port = ?1 "
    "AND f.received_at >= ?2 AND m.from_id = ?3 AND m.body = ?4 LIMIT 1";
constexpr std::string_view STATS_ROWS = "SELECT COUNT(*) FROM messages";
constexpr std::string_view STATS_SIZE = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

using sqlite::ColumnType;
using sqlite::Database;
using sqlite::Error;
using sqlite::ReadWay;
using sqlite::Statement;

// Columns 0..3 of a message row seen as id, from_id, body (and created_at
// when `with_time`), as the statement holds them; absent when a value has
// another type.
std::optional<SpooledView> view_row(const Statement& row, bool with_time) {
  if (row.column_type(0) != ColumnType::Integer || row.column_type(1) != ColumnType::Text ||
      row.column_type(2) != ColumnType::Text)
    return std::nullopt;
  if (with_time && row.column_type(3) != ColumnType::Integer) return std::nullopt;
  return SpooledView{row.column_int64(0), row.column_view(1), row.column_view(2),
                     with_time ? row.column_int64(3) : 0};
}

// view_row, copied out of the statement.
std::optional<SpooledMessage> read_row(const Statement& row, bool with_time) {
  auto view = view_row(row, with_time);
  if (!view) return std::nullopt;
  return SpooledMessage{view->id, std::string(view->from_id), std::string(view->body), view->created_at};
}

std::string drained_text(const SpooledMessage& m) {
  if (m.from_id.empty()) return m.body;
  std::string text;
  text.reserve(REPLY_TO_HEADER.size() + m.from_id.size() + 1 + m.body.size());
  text.append(REPLY_TO_HEADER).append(m.from_id).append("\n").append(m.body);
  return text;
}

// Runs a statement whose only parameter is `value`.
Result<void, Error> run_with(Database& db, std::string_view sql, std::int64_t value) {
  auto kept = db.reuse(sql);
  if (!kept) return Err{kept.error()};
  Statement& stmt = **kept;
  if (auto r = stmt.bind(1, value); !r) return r;
  return stmt.run();
}

// The single number a COUNT-like statement returns, with ?1 bound to
// `now` when given.
Result<std::int64_t, Error> scalar(Database& db, std::string_view sql, std::optional<std::int64_t> now) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Err{stmt.error()};
  if (now)
    if (auto r = stmt->bind(1, *now); !r) return Err{r.error()};
  auto row = stmt->step();
  if (!row) return Err{row.error()};
  if (!*row) return Err{Error{0, "query returned no rows"}};
  return stmt->column_int64(0);
}

// Every row a prepared SELECT gives, the unreadable ones skipped (they stay
// pending), up to the one whose body brings the bodies read to `max_bytes`;
// rows whose ids are in `passed_over` are left out unread.
Result<std::vector<SpooledMessage>, Error> collect_rows(Statement& stmt, bool with_time,
                                                        std::size_t max_bytes = SIZE_MAX,
                                                        const std::set<std::int64_t>& passed_over = {}) {
  std::vector<SpooledMessage> rows;
  for (std::size_t bytes = 0; bytes < max_bytes;) {
    auto more = stmt.step();
    if (!more) return Err{more.error()};
    if (!*more) break;
    if (!passed_over.empty() && stmt.column_type(0) == ColumnType::Integer &&
        passed_over.contains(stmt.column_int64(0)))
      continue;
    if (auto row = read_row(stmt, with_time)) {
      bytes += row->body.size();
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

Result<std::vector<SpooledMessage>, Error> select_rows(Database& db, std::string_view sql, bool with_time) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Err{stmt.error()};
  return collect_rows(*stmt, with_time);
}

// Runs `sql` (a mark of one row, ?1 its id) for each of the rows.
Result<void, Error> mark_rows(Database& db, const std::vector<std::int64_t>& row_ids, std::string_view sql = MARK) {
  auto kept = db.reuse(sql);
  if (!kept) return Err{kept.error()};
  Statement& mark = **kept;
  for (std::int64_t id : row_ids) {
    mark.reset();
    if (auto r = mark.bind(1, id); !r) return r;
    if (auto r = mark.run(); !r) return r;
  }
  return {};
}

// Marks the listed rows inside the caller's transaction, each run of
// consecutive ids with one statement: a reader lets go of its rows in the
// order of their ids, so the thousands of a drain's pass are a few
// statements, and no list of ids is handed to SQLite, which builds a table of
// its own from such a list at every run.
constexpr std::string_view MARK_RUN = "UPDATE messages SET delivered = 1 WHERE id BETWEEN ?1 AND ?2";

Result<void, Error> mark_rows_together(Database& db, const std::vector<std::int64_t>& row_ids) {
  if (row_ids.size() < 2) return mark_rows(db, row_ids);
  auto kept = db.reuse(MARK_RUN);
  if (!kept) return Err{kept.error()};
  Statement& mark = **kept;
  for (std::size_t at = 0; at < row_ids.size();) {
    std::size_t end = at + 1;
    while (end < row_ids.size() && row_ids[end - 1] < INT64_MAX && row_ids[end] == row_ids[end - 1] + 1) ++end;
    mark.reset();
    if (auto r = mark.bind(1, row_ids[at]); !r) return r;
    if (auto r = mark.bind(2, row_ids[end - 1]); !r) return r;
    if (auto r = mark.run(); !r) return r;
    at = end;
  }
  return {};
}

// Reads and marks the rows of `select` inside one write transaction, after
// purging expired rows. On any failure nothing is marked.
Result<std::vector<SpooledMessage>, Error> take_rows(const std::filesystem::path& perch, std::string_view select,
                                                     bool with_time) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  if (auto r = run_with(*db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  auto rows = select_rows(*db, select, with_time);
  if (!rows) return rows;
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& m : *rows) ids.push_back(m.id);
  if (auto r = mark_rows_together(*db, ids); !r) return Err{r.error()};
  if (auto r = tx->commit(); !r) return Err{r.error()};
  return rows;
}

std::vector<std::string> drained_texts(std::vector<SpooledMessage>&& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& m : rows) texts.push_back(drained_text(m));
  return texts;
}

// take_rows, as drained texts.
SpoolResult<std::vector<std::string>> take_texts(const std::filesystem::path& perch, std::string_view select) {
  auto rows = take_rows(perch, select, false);
  if (!rows) return Err{rows.error()};
  return drained_texts(std::move(*rows));
}

// The marker only when it is missing: it says no more than "something may
// be waiting", and rewriting it on every store costs a file creation and a
// rename for nothing.
void mark_has_messages(const std::filesystem::path& perch) {
  if (!has_messages_at(perch)) set_has_messages_at(perch);
}

// Binds and runs one message row of an INSERT statement. The body is bound
// where it lies: a long one is not copied before SQLite makes its record.
SpoolResult<void> run_insert(Statement& stmt, std::string_view from, std::string_view body, std::int64_t now) {
  if (auto r = stmt.bind(1, from); !r) return r;
  if (auto r = stmt.bind_unowned(2, body); !r) return r;
  if (auto r = stmt.bind(3, now); !r) return r;
  if (auto r = stmt.bind(4, std::int64_t{0}); !r) return r;
  return stmt.run();
}

// Runs an insert statement of a message on an open connection.
SpoolResult<void> insert_on(Database& db, std::string_view sql, std::string_view from, std::string_view body) {
  auto kept = db.reuse(sql);
  if (!kept) return Err{kept.error()};
  return run_insert(**kept, from, body, platform::unix_now());
}

// How large a spool's WAL a one-message store leaves behind for the next
// one: each store then pays two syncs (its commit and its folder) instead
// of five, and a checkpoint every few dozen stores; every opening reads at
// most this much to rebuild the WAL's index.
constexpr std::uintmax_t KEPT_WAL_MAX_BYTES = 256 * 1024;

SpoolResult<void> insert(const std::filesystem::path& perch, std::string_view sql, std::string_view from,
                         std::string_view body) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  db->defer_checkpoint_below(KEPT_WAL_MAX_BYTES);
  if (auto r = insert_on(*db, sql, from, body); !r) return r;
  mark_has_messages(perch);
  return {};
}

SpoolResult<std::int64_t> count(const std::filesystem::path& perch, std::string_view sql) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  return scalar(*db, sql, platform::unix_now());
}

// Runs the folder form `fn` on the perch folder of a checked id. A home whose
// tree cannot be made fails with the text an id without a folder always had.
template <class Fn>
auto on_perch(const PerchId& id, Fn&& fn) -> decltype(fn(std::filesystem::path{})) {
  auto perch = perch_path::resolve(id, ParentHint::Infer);
  if (!perch) return Err{Error{0, "invalid perch id '" + id.str() + "'"}};
  return fn(*perch);
}

// The layout of a spool as this program keeps it: the messages table with its
// delivered and deferred columns and its two indexes, and the table of frame
// notes with its index. A connection that has made sure of all of it records
// that in the file's header (its user version, which no statement of the
// program reads otherwise), so that the later openings of the file make sure
// of nothing: they read the header. Files made before, or by an older program,
// are set up the long way at their next opening, and recorded then.
constexpr std::int64_t SPOOL_LAYOUT = 1;
constexpr std::string_view READ_LAYOUT = "PRAGMA user_version";
constexpr std::string_view RECORD_LAYOUT = "PRAGMA user_version = 1";
static_assert(SPOOL_LAYOUT == 1, "RECORD_LAYOUT writes the layout's number");

// The long way: every statement of the layout, which changes nothing where
// it is in place, in one transaction; the layout is recorded when all of it
// is there.
SpoolResult<void> set_up_spool(Database& db) {
  if (auto r = db.use_wal_and_busy_timeout(); !r) return r;
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return Err{tx.error()};
  if (auto r = db.execute(CREATE_MESSAGES); !r) return r;
  // Tables of the older layout lack these columns; on every other table the
  // statements fail harmlessly.
  (void)db.execute(ADD_DELIVERED);
  (void)db.execute(ADD_DEFERRED);
  // A table of some other shape is read as it is, without them.
  bool whole = db.has_column("messages", "delivered") && db.has_column("messages", "deferred");
  whole = db.execute(INDEX_PENDING).ok() && whole;
  whole = db.execute(INDEX_EXPIRING).ok() && whole;
  whole = db.execute(CREATE_FRAME_NOTES).ok() && whole;
  whole = db.execute(INDEX_FRAME_NOTES).ok() && whole;
  if (whole)
    if (auto r = db.execute(RECORD_LAYOUT); !r) return r;
  return tx->commit();
}

}  // namespace

SpoolResult<Database> open_spool_at(const std::filesystem::path& perch) {
  std::error_code ec;
  std::filesystem::create_directories(perch, ec);
  // Another process may have made it in between: only a missing folder counts.
  std::error_code type_ec;
  if (ec && !std::filesystem::is_directory(perch, type_ec)) return Err{Error::from_system(ec, "create perch folder")};
  // A new spool is written whole, its layout in place and recorded.
  bool created = false;
  auto db = Database::open_or_create_from(perch / SPOOL_FILE_NAME, spool_image(), &created);
  if (!db || created) return db;
  if (auto layout = scalar(*db, READ_LAYOUT, std::nullopt); layout && *layout == SPOOL_LAYOUT) return db;
  if (auto r = set_up_spool(*db); !r) return Err{r.error()};
  return db;
}

SpoolResult<Database> open_spool(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return open_spool_at(p); });
}

SpoolResult<void> spool_message_at(const std::filesystem::path& perch, std::string_view from,
                                   std::string_view body) {
  return insert(perch, INSERT, from, body);
}

SpoolResult<void> spool_messages_at(const std::filesystem::path& perch, std::string_view from,
                                    const std::vector<std::string>& bodies) {
  if (bodies.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  db->defer_checkpoint_below(KEPT_WAL_MAX_BYTES);
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  auto kept = db->reuse(INSERT);
  if (!kept) return Err{kept.error()};
  const std::int64_t now = platform::unix_now();
  for (const std::string& body : bodies) {
    (*kept)->reset();
    if (auto r = run_insert(**kept, from, body, now); !r) return r;
  }
  if (auto r = tx->commit(); !r) return r;
  mark_has_messages(perch);
  return {};
}

SpoolResult<void> spool_messages(const PerchId& to, std::string_view from, const std::vector<std::string>& bodies) {
  return on_perch(to, [&](const std::filesystem::path& p) { return spool_messages_at(p, from, bodies); });
}

SpoolResult<std::int64_t> spool_message_on(Database& db, const std::filesystem::path& perch, std::string_view from,
                                           std::string_view body) {
  if (auto r = insert_on(db, INSERT, from, body); !r) return Err{r.error()};
  const std::int64_t id = db.last_insert_rowid();
  mark_has_messages(perch);
  return id;
}

SpoolResult<void> spool_message(const PerchId& to, std::string_view from, std::string_view body) {
  return on_perch(to, [&](const std::filesystem::path& p) { return spool_message_at(p, from, body); });
}

SpoolResult<void> spool_message_deferred_at(const std::filesystem::path& perch, std::string_view from,
                                            std::string_view body) {
  return insert(perch, INSERT_DEFERRED, from, body);
}

SpoolResult<void> spool_message_deferred(const PerchId& to, std::string_view from, std::string_view body) {
  return on_perch(to, [&](const std::filesystem::path& p) { return spool_message_deferred_at(p, from, body); });
}

SpoolResult<std::vector<SpooledMessage>> peek_all_at(const std::filesystem::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  if (auto r = run_with(*db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  return select_rows(*db, PEEK, true);
}

SpoolResult<void> peek_each_at(const std::filesystem::path& perch,
                               const std::function<void(const SpooledView&)>& visit) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  if (auto r = run_with(*db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  auto stmt = db->prepare(PEEK);
  if (!stmt) return Err{stmt.error()};
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err{more.error()};
    if (!*more) return {};
    // A row whose values are of other types is skipped, as peek_all_at
    // skips it.
    if (auto row = view_row(*stmt, true)) {
      row->deferred = stmt->column_type(4) == ColumnType::Integer && stmt->column_int64(4) != 0;
      visit(*row);
    }
  }
}

SpoolResult<std::vector<SpooledMessage>> peek_all(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return peek_all_at(p); });
}

SpoolResult<std::vector<std::string>> drain_all_at(const std::filesystem::path& perch) {
  return take_texts(perch, DRAIN_ALL);
}

SpoolResult<std::vector<std::string>> drain_all(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return drain_all_at(p); });
}

SpoolResult<std::optional<std::string>> drain_one_at(const std::filesystem::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  if (auto r = run_with(*db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  auto stmt = db->prepare(DRAIN_ONE);
  if (!stmt) return Err{stmt.error()};
  auto more = stmt->step();
  if (!more) return Err{more.error()};
  if (!*more) return std::optional<std::string>();
  auto row = read_row(*stmt, false);
  if (!row) return Err{Error{0, "invalid column type in messages row"}};
  stmt->reset();
  if (auto r = mark_rows(*db, {row->id}); !r) return Err{r.error()};
  if (auto r = tx->commit(); !r) return Err{r.error()};
  return std::optional<std::string>(drained_text(*row));
}

SpoolResult<std::optional<std::string>> drain_one(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return drain_one_at(p); });
}

SpoolResult<std::vector<std::string>> drain_non_deferred_at(const std::filesystem::path& perch) {
  return take_texts(perch, DRAIN_NON_DEFERRED);
}

SpoolResult<std::vector<std::string>> drain_non_deferred(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return drain_non_deferred_at(p); });
}

SpoolResult<std::vector<DrainedMessage>> drain_non_deferred_with_metadata_at(const std::filesystem::path& perch) {
  auto rows = take_rows(perch, DRAIN_NON_DEFERRED_WITH_METADATA, true);
  if (!rows) return Err{rows.error()};
  std::vector<DrainedMessage> out;
  out.reserve(rows->size());
  for (auto& m : *rows) out.push_back({std::move(m.from_id), std::move(m.body), m.created_at});
  return out;
}

SpoolResult<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return drain_non_deferred_with_metadata_at(p); });
}

SpoolResult<std::vector<SpooledMessage>> peek_non_deferred_at(const std::filesystem::path& perch,
                                                              std::optional<std::int64_t> limit) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  return peek_non_deferred_on(*db, limit);
}

SpoolResult<std::vector<SpooledMessage>> peek_non_deferred_on(Database& db, std::optional<std::int64_t> limit,
                                                              std::size_t max_bytes,
                                                              const std::set<std::int64_t>& passed_over) {
  // One transaction for the purge and the look: the locks are taken once.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return Err{tx.error()};
  if (auto r = run_with(db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  auto rows = [&]() -> SpoolResult<std::vector<SpooledMessage>> {
    auto kept = db.reuse(PEEK_NON_DEFERRED);
    if (!kept) return Err{kept.error()};
    Statement& stmt = **kept;
    if (auto r = stmt.bind(1, limit.value_or(-1)); !r) return Err{r.error()};
    return collect_rows(stmt, true, max_bytes, passed_over);
  }();
  if (!rows) return rows;
  if (auto r = tx->commit(); !r) return Err{r.error()};
  return rows;
}

SpoolResult<std::optional<SpooledMessage>> peek_pending_row_on(Database& db, std::int64_t id) {
  auto kept = db.reuse(PEEK_PENDING_ROW);
  if (!kept) return Err{kept.error()};
  Statement& stmt = **kept;
  stmt.reset();
  if (auto r = stmt.bind(1, id); !r) return Err{r.error()};
  auto found = stmt.step();
  if (!found) return Err{found.error()};
  std::optional<SpooledMessage> row = *found ? read_row(stmt, true) : std::nullopt;
  stmt.reset();
  return row;
}

SpoolResult<void> mark_delivered_on(sqlite::Database& db, const std::vector<std::int64_t>& row_ids) {
  return mark_rows(db, row_ids);
}

SpoolResult<void> mark_delivered_together_on(sqlite::Database& db, const std::vector<std::int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return Err{tx.error()};
  if (auto r = mark_rows_together(db, row_ids); !r) return r;
  return tx->commit();
}

SpoolResult<void> mark_pending_again_on(sqlite::Database& db, const fs::path& perch,
                                        const std::vector<std::int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return Err{tx.error()};
  if (auto r = mark_rows(db, row_ids, MARK_PENDING); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  // The rows are pending for the hooks as a new message is.
  mark_has_messages(perch);
  return {};
}

namespace {

// `change` on the listed rows in one write transaction of a connection of
// its own: all or none; an empty list opens nothing.
template <class Change>
SpoolResult<void> change_rows_at(const std::filesystem::path& perch, const std::vector<std::int64_t>& row_ids,
                                 Change change) {
  if (row_ids.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  if (auto r = change(*db); !r) return r;
  return tx->commit();
}

}  // namespace

SpoolResult<void> release_deferred_at(const std::filesystem::path& perch, const std::vector<std::int64_t>& row_ids) {
  return change_rows_at(perch, row_ids, [&](Database& db) { return mark_rows(db, row_ids, RELEASE_DEFERRED); });
}

SpoolResult<void> mark_delivered_at(const std::filesystem::path& perch, const std::vector<std::int64_t>& row_ids) {
  return change_rows_at(perch, row_ids, [&](Database& db) { return mark_rows_together(db, row_ids); });
}

SpoolResult<void> mark_delivered(const PerchId& id, const std::vector<std::int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  return on_perch(id, [&](const std::filesystem::path& p) { return mark_delivered_at(p, row_ids); });
}

SpoolResult<std::int64_t> pending_count_at(const std::filesystem::path& perch) {
  return count(perch, PENDING_COUNT);
}

SpoolResult<std::int64_t> pending_count(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return pending_count_at(p); });
}

SpoolResult<std::int64_t> pending_count_non_deferred_at(const std::filesystem::path& perch) {
  return count(perch, PENDING_COUNT_NON_DEFERRED);
}

SpoolResult<std::int64_t> pending_count_non_deferred(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return pending_count_non_deferred_at(p); });
}

namespace {

// The quickest way to read a spool file without changing anything. With no
// journal beside it (the last writer closed cleanly), the file alone is the
// whole spool, and reading it so leaves no journal files behind either. A
// WAL that a store left behind for the next one is read without rewriting
// its shared-memory index, or, when that file is missing, with an index of
// this process's own: a read that made the file would change the folder.
ReadWay quickest_read_way(const std::filesystem::path& file) {
  std::error_code ec;
  const auto journal = std::filesystem::file_size(std::filesystem::path(file) += "-wal", ec);
  if (ec || journal == 0) return ReadWay::Immutable;
  return platform::entry_exists(std::filesystem::path(file) += "-shm") ? ReadWay::SharedIndex : ReadWay::PrivateIndex;
}

// The spool file itself: its journal files lie beside the file a link
// names, not beside the link.
Result<std::filesystem::path, Error> linked_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) return file;
  auto real = std::filesystem::canonical(file, ec);
  if (ec) return Err{Error::from_system(ec, platform::utf8_of(file.filename()))};
  return real;
}

// `read` on a connection of its own that only reads the spool file `file`:
// nothing is created or changed. When the quickest way fails, a writer may
// have come between the look at the journal files and the read: the read is
// made once more the usual way, with its locks, when that makes no file (a
// WAL and its shared-memory file are both there); else the failure stands.
template <class T, class Read>
SpoolResult<T> read_only_file(const std::filesystem::path& given, const Read& read) {
  auto file = linked_file(given);
  if (!file) return Err{file.error()};
  auto quick = Database::open_read_only_as(*file, quickest_read_way(*file));
  SpoolResult<T> value = quick ? read(*quick) : SpoolResult<T>(Err{quick.error()});
  if (value || quickest_read_way(*file) != ReadWay::SharedIndex) return value;
  auto db = Database::open_read_only(*file);
  if (!db) return Err{db.error()};
  return read(*db);
}

template <class T, class Read>
SpoolResult<T> read_only(const std::filesystem::path& perch, const Read& read) {
  return read_only_file<T>(perch / SPOOL_FILE_NAME, read);
}

SpoolResult<std::int64_t> count_pending_on(Database& db) { return scalar(db, PENDING_COUNT, platform::unix_now()); }

SpoolResult<SpoolStats> stats_on(Database& db) {
  auto rows = scalar(db, STATS_ROWS, std::nullopt);
  if (!rows) return Err{rows.error()};
  auto size = scalar(db, STATS_SIZE, std::nullopt);
  if (!size) return Err{size.error()};
  return SpoolStats{*rows, *size};
}

}  // namespace

SpoolResult<std::int64_t> count_pending_read_only_at(const std::filesystem::path& perch) {
  return read_only<std::int64_t>(perch, count_pending_on);
}

SpoolResult<std::int64_t> SpoolReader::count_pending_at(const std::filesystem::path& perch) {
  const std::filesystem::path file = perch / SPOOL_FILE_NAME;
  if (auto count = count_attached(file)) return *count;
  // Looked for only now: nearly every perch has one, and the quick read
  // above fails without one.
  if (!platform::entry_exists(file)) return std::int64_t{0};
  return read_only_file<std::int64_t>(file, count_pending_on);
}

std::optional<std::int64_t> SpoolReader::count_attached(const std::filesystem::path& file) {
  // A link's journal files lie beside the file it names, where the slower
  // way looks (and an open through the link could find a handle this
  // process keeps on that file, and read it without its journal).
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  const ReadWay way = quickest_read_way(file);
  if (way == ReadWay::PrivateIndex) return std::nullopt;
  if (!files_) {
    auto opened = Database::open_file_reader();
    if (!opened) return std::nullopt;
    files_ = std::move(*opened);
  }
  if (!files_->attach_read_only(file, way)) return std::nullopt;
  auto count = count_pending_on(*files_);
  // A connection that still holds the file is not used for the next one.
  if (!files_->detach()) files_.reset();
  if (!count) return std::nullopt;
  return *count;
}

namespace {

constexpr std::string_view QUICK_CHECK = "PRAGMA quick_check";
// The table itself is walked: an index may be what is damaged.
constexpr std::string_view PENDING_ROWS =
    "SELECT id, from_id, body, created_at FROM messages NOT INDEXED WHERE delivered = 0";

// The quick check's first finding, without the line that names the
// database; absent when it finds nothing. A file too damaged for the check
// to run at all is damaged too.
Result<std::optional<std::string>, Error> quick_check_on(Database& db) {
  const auto failed = [](const Error& error) -> Result<std::optional<std::string>, Error> {
    if (error.is_corrupt()) return std::optional<std::string>(error.message);
    return Err{error};
  };
  auto stmt = db.prepare(QUICK_CHECK);
  if (!stmt) return failed(stmt.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  std::string finding = *row ? stmt->column_text(0) : std::string("ok");
  if (finding == "ok") return std::optional<std::string>();
  constexpr std::string_view NAMING = "*** in database ";
  if (finding.starts_with(NAMING) && finding.find('\n') != std::string::npos)
    finding.erase(0, finding.find('\n') + 1);
  return std::optional<std::string>(finding.substr(0, finding.find('\n')));
}

// The pending rows whose columns read, as far as the walk gets.
std::int64_t readable_pending_on(Database& db) {
  auto stmt = db.prepare(PENDING_ROWS);
  if (!stmt) return 0;
  std::int64_t count = 0;
  for (auto more = stmt->step(); more && *more; more = stmt->step())
    if (read_row(*stmt, true)) ++count;
  return count;
}

SpoolResult<SpoolCheck> check_on(Database& db) {
  auto damage = quick_check_on(db);
  if (!damage) return Err{damage.error()};
  if (*damage) return SpoolCheck{.damage = std::move(*damage), .stats = {}, .pending = readable_pending_on(db)};
  auto stats = stats_on(db);
  if (!stats) return Err{stats.error()};
  // A table without the columns of the count is of the older layout.
  auto pending = count_pending_on(db);
  return SpoolCheck{.damage = std::nullopt, .stats = *stats, .pending = pending ? *pending : stats->rows};
}

}  // namespace

SpoolResult<SpoolCheck> check_spool_read_only_at(const std::filesystem::path& perch) {
  return read_only<SpoolCheck>(perch, check_on);
}

SpoolResult<SpoolCheck> check_spool_locked_at(const std::filesystem::path& perch) {
  auto db = Database::open_read_only(perch / SPOOL_FILE_NAME);
  if (!db) return Err{db.error()};
  return check_on(*db);
}

bool spool_exists_at(const std::filesystem::path& perch) {
  std::error_code ec;
  return std::filesystem::is_regular_file(perch / SPOOL_FILE_NAME, ec);
}

SpoolResult<std::int64_t> last_row_id_at(const std::filesystem::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  return scalar(*db, LAST_ROW_ID, std::nullopt);
}

SpoolResult<std::optional<SpooledMessage>> take_first_matching_at(
    const std::filesystem::path& perch, std::int64_t after_id,
    const std::function<bool(const SpooledMessage&)>& match) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  if (auto r = run_with(*db, PURGE, platform::unix_now()); !r) return Err{r.error()};
  std::optional<SpooledMessage> taken;
  {
    auto stmt = db->prepare(PENDING_AFTER);
    if (!stmt) return Err{stmt.error()};
    if (auto r = stmt->bind(1, after_id); !r) return Err{r.error()};
    for (;;) {
      auto more = stmt->step();
      if (!more) return Err{more.error()};
      if (!*more) break;
      auto row = read_row(*stmt, true);
      if (row && match(*row)) {
        taken = std::move(row);
        break;
      }
    }
  }
  if (!taken) return taken;
  if (auto r = mark_rows(*db, {taken->id}); !r) return Err{r.error()};
  if (auto r = tx->commit(); !r) return Err{r.error()};
  return taken;
}

SpoolResult<void> prepare_frame_notes(Database& spool) {
  // Made by the spool's set-up, with their index.
  if (spool.has_table(FRAME_NOTES_TABLE)) return {};
  if (auto r = spool.execute(CREATE_FRAME_NOTES); !r) return r;
  return spool.execute(INDEX_FRAME_NOTES);
}

SpoolResult<std::vector<FrameStored>> store_frame_messages(Database& spool, const std::filesystem::path& perch,
                                                           const std::vector<FrameToStore>& frames,
                                                           const std::function<std::vector<bool>()>& withdrawn) {
  std::vector<FrameStored> outcomes;
  if (frames.empty()) return outcomes;
  outcomes.reserve(frames.size());
  auto tx = sqlite::Transaction::begin_immediate(spool);
  if (!tx) return Err{tx.error()};
  const std::int64_t now = platform::unix_now();
  auto kept_insert = spool.reuse(INSERT);
  if (!kept_insert) return Err{kept_insert.error()};
  auto kept_note = spool.reuse(NOTE_FRAME);
  if (!kept_note) return Err{kept_note.error()};
  Statement* insert = &**kept_insert;
  Statement* note = &**kept_note;
  bool stored_any = false;
  // Asked under the write lock: a sender that withdrew before it took the
  // lock for its own store is seen here, and one that withdraws later finds
  // the note.
  const std::vector<bool> taken_back = withdrawn ? withdrawn() : std::vector<bool>(frames.size(), false);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameToStore& frame = frames[i];
    if (i < taken_back.size() && taken_back[i]) {
      outcomes.push_back(FrameStored::Withdrawn);
      continue;
    }
    insert->reset();
    if (auto r = run_insert(*insert, frame.from, frame.body, now); !r) return Err{r.error()};
    note->reset();
    if (auto r = note->bind(1, std::int64_t{frame.sender_port}); !r) return Err{r.error()};
    if (auto r = note->bind(2, spool.last_insert_rowid()); !r) return Err{r.error()};
    if (auto r = note->bind(3, now); !r) return Err{r.error()};
    if (auto r = note->run(); !r) return Err{r.error()};
    outcomes.push_back(FrameStored::Stored);
    stored_any = true;
  }
  if (stored_any)
    if (auto r = run_with(spool, FORGET_OLD_NOTES, now - FRAME_NOTE_SECS); !r) return Err{r.error()};
  if (auto r = tx->commit(); !r) return Err{r.error()};
  if (stored_any) mark_has_messages(perch);
  return outcomes;
}

SpoolResult<FallbackStored> spool_unless_stored_at(const std::filesystem::path& perch, std::string_view from,
                                                   std::string_view body, std::uint16_t sender_port,
                                                   std::int64_t since) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  if (auto r = prepare_frame_notes(*db); !r) return Err{r.error()};
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return Err{tx.error()};
  {
    auto find = db->prepare(FIND_NOTE);
    if (!find) return Err{find.error()};
    if (auto r = find->bind(1, std::int64_t{sender_port}); !r) return Err{r.error()};
    if (auto r = find->bind(2, since); !r) return Err{r.error()};
    if (auto r = find->bind(3, from); !r) return Err{r.error()};
    if (auto r = find->bind_unowned(4, body); !r) return Err{r.error()};
    auto found = find->step();
    if (!found) return Err{found.error()};
    if (*found) return FallbackStored::AlreadyStored;
  }
  if (auto r = insert_on(*db, INSERT, from, body); !r) return Err{r.error()};
  if (auto r = tx->commit(); !r) return Err{r.error()};
  mark_has_messages(perch);
  return FallbackStored::Stored;
}

SpoolResult<SpoolStats> spool_stats_at(const std::filesystem::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return Err{db.error()};
  return stats_on(*db);
}

SpoolResult<SpoolStats> spool_stats(const PerchId& id) {
  return on_perch(id, [](const std::filesystem::path& p) { return spool_stats_at(p); });
}

}  // namespace kiv
