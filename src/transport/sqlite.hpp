#pragma once
// The one SQLite layer of the program: a connection, prepared statements with
// numbered parameters and a write transaction, all owning their handles and
// reporting failures as values. Every database user (the address registry,
// the perch spools, the diagnostics) goes through it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::sqlite {

// How long every connection waits for another process's lock before a
// statement fails.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

struct Error {
  int code = 0;  // SQLite's result code; 0 for a failure outside SQLite
  std::string message;

  // A failure outside SQLite, such as a folder that could not be created.
  static Error from_system(const std::error_code& ec, std::string_view context);
  // The database was locked by another connection past the busy timeout.
  bool is_busy() const;
  // The file is a database with damaged contents.
  bool is_corrupt() const;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

// The ways of reading a database file, as the opens of `Database` below
// describe them: `Immutable` (`open_immutable`), `SharedIndex`
// (`open_read_only_shm`), `PrivateIndex` (`open_read_only_private_index`),
// `ReadOnly` (`open_read_only`). All but the last change nothing at all.
enum class ReadWay { Immutable, SharedIndex, PrivateIndex, ReadOnly };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter ?index (from 1). Texts are copied and may hold any bytes.
  Result<void, Error> bind(int index, std::int64_t value);
  Result<void, Error> bind(int index, std::string_view text);
  // A text bound without a copy, for a long one: it must stay in place and
  // unchanged until the parameter is bound again, the bindings are cleared
  // or the statement goes.
  Result<void, Error> bind_unowned(int index, std::string_view text);

  // One step: true when a row is ready to read, false when the statement is done.
  Result<bool, Error> step();
  // Runs to completion, discarding any rows.
  Result<void, Error> run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  // Sets every parameter back to NULL.
  void clear_bindings();

  // Columns of the current row, from 0.
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  // The text as the statement holds it, without a copy: valid until the
  // next step or reset.
  std::string_view column_view(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error(int code) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database;

// A database file as SQLite made it, held in the program: its size and the
// runs of bytes that are not zero (everything else is zero).
struct ImageRun {
  std::size_t offset = 0;
  std::string_view bytes;
};
struct FileImage {
  std::size_t size = 0;
  const ImageRun* runs = nullptr;
  std::size_t run_count = 0;
  // The whole file.
  std::string bytes() const;
};

// A statement that its connection keeps for the next use of the same text
// (`Database::reuse`), so a long-lived connection parses each text once. When
// the handle goes the statement is made ready again and its parameters
// cleared, which also ends the read it may hold.
class ReusedStatement {
 public:
  ReusedStatement(ReusedStatement&& other) noexcept;
  ReusedStatement& operator=(ReusedStatement&&) = delete;
  ReusedStatement(const ReusedStatement&) = delete;
  ReusedStatement& operator=(const ReusedStatement&) = delete;
  ~ReusedStatement();

  Statement& operator*() { return kept_ ? kept_->statement : *own_; }
  Statement* operator->() { return &**this; }

 private:
  friend class Database;
  struct Kept {
    std::string sql;
    Statement statement;
    bool in_use = false;
  };
  explicit ReusedStatement(Kept& kept);
  explicit ReusedStatement(Statement own) : own_(std::move(own)) {}
  Kept* kept_ = nullptr;
  std::optional<Statement> own_;
};

// A connection may move between threads but is used by one at a time.
//
// Every open of a named file below refuses, with an error that says so,
// anything there that is not a regular file (a link is followed to one): a
// FIFO, a device or a folder holds no database, and a FIFO would hold the
// open until a writer came. No open of the library, journal files included,
// ever waits on a FIFO.
class Database {
 public:
  // Opens the file for reading and writing, creating it when missing. The
  // busy timeout is in force from here on, so the setup statements that
  // follow wait for other processes like every later statement.
  static Result<Database, Error> open(const std::filesystem::path& file);
  // The same, but a file that does not exist yet is first made whole from
  // `image` (through the atomic writer: no reader finds part of it), as
  // SQLite's own statements would have made it, at a fraction of their cost.
  // A file that appears meanwhile is opened as it is, and one whose journal
  // outlived it is made by SQLite, as open makes it. `created` tells which.
  static Result<Database, Error> open_or_create_from(const std::filesystem::path& file, const FileImage& image,
                                                     bool* created = nullptr);
  // Opens an existing file for reading only. The database is not changed,
  // but a WAL database gets its journal files (a WAL and a shared-memory
  // file) where they are missing and the folder can be written.
  static Result<Database, Error> open_read_only(const std::filesystem::path& file);
  // Opens a file that nobody writes, for reading only and without looking at
  // its journal: for a database in a folder the process may not write, whose
  // journal files (needed for a normal read of a WAL database) cannot be
  // made. What a journal held is not seen.
  static Result<Database, Error> open_immutable(const std::filesystem::path& file);
  // Opens a WAL database whose shared-memory file exists, for reading only,
  // without writing that file either: when its index must be rebuilt from
  // the WAL, it is rebuilt in this process's memory. Fails when the
  // shared-memory file is missing.
  static Result<Database, Error> open_read_only_shm(const std::filesystem::path& file);
  // Opens a WAL database whose shared-memory file is missing, for reading
  // only, without making that file: the WAL's index is rebuilt in this
  // process's memory. Like `open_immutable` it takes no locks, so a writer
  // that starts meanwhile is not waited for; the file is missing only when
  // nobody has the database open.
  static Result<Database, Error> open_read_only_private_index(const std::filesystem::path& file);
  // The open above that reads in the way `way` says.
  static Result<Database, Error> open_read_only_as(const std::filesystem::path& file, ReadWay way);
  // A connection with no file of its own, on which database files are read
  // one after another (`attach_read_only`): a look at many small databases
  // then pays the setup of a connection once, not once per file.
  static Result<Database, Error> open_file_reader();

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Result<Statement, Error> prepare(std::string_view sql);
  // The statement of `sql`, prepared at its first use on this connection and
  // kept for the next ones. A text already in use (a nested use) gets a
  // statement of its own that is not kept.
  Result<ReusedStatement, Error> reuse(std::string_view sql);
  // Prepares and runs one statement, discarding any rows it returns.
  Result<void, Error> execute(std::string_view sql);
  // The same through `reuse`, for the texts a connection runs again and again.
  Result<void, Error> run_kept(std::string_view sql);
  // "PRAGMA journal_mode=WAL", then "PRAGMA busy_timeout=5000": the setup of
  // every database of the program, in this order.
  Result<void, Error> use_wal_and_busy_timeout();
  // On a connection from `open_file_reader`: attaches `file`, read in the
  // way `way` says (not `PrivateIndex`, which a file of its own needs); its
  // tables are then found by their plain names, as on a connection of its
  // own. One file at a time: `detach` before the next. Only for a process
  // that holds no other connection to `file`.
  Result<void, Error> attach_read_only(const std::filesystem::path& file, ReadWay way);
  // Ends the read of the attached file; fails while a statement still reads it.
  Result<void, Error> detach();
  // Whether the main database has the table, or the table that column: a
  // look at the schema the connection has read, no statement.
  bool has_table(std::string_view table);
  bool has_column(std::string_view table, std::string_view column);
  // The row id of the last row this connection inserted.
  std::int64_t last_insert_rowid() const;
  // For a connection that writes one transaction and goes: no checkpoint
  // after its commit, and none at close while the WAL is smaller than
  // `max_wal_bytes`. The WAL (already synced at commit) then stays for
  // the next connection, which finds its rows there; this spares a store the
  // checkpoint's two syncs and the next store a fresh WAL's header and folder
  // syncs. Once the WAL reaches the bound, the closing connection copies it
  // into the database and removes it as usual, so every opening rebuilds
  // the index of a WAL of bounded size.
  void defer_checkpoint_below(std::uintmax_t max_wal_bytes);
  // For a long-lived connection that checkpoints on its own schedule: no
  // checkpoint at commit; `wal_frames()` tells how many frames the WAL held
  // after this connection's last commit.
  void checkpoint_on_demand();
  std::int64_t wal_frames() const { return wal_frames_ ? *wal_frames_ : 0; }
  // Copies into the database what the WAL holds, as far as no reader still
  // needs it, without waiting for anybody.
  Result<void, Error> checkpoint();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // `name` is SQLite's name of the file (a path or a URI), in UTF-8.
  static Result<Database, Error> open_with(const std::string& name, int flags);
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<ReusedStatement::Kept>> kept_;
  std::uintmax_t defer_below_bytes_ = 0;  // 0: SQLite's own checkpoints
  std::unique_ptr<std::int64_t> wal_frames_;  // set by `checkpoint_on_demand`
};

// An explicit write transaction: "BEGIN IMMEDIATE" takes the write lock at
// once; unless committed, it is rolled back when the object goes.
class Transaction {
 public:
  static Result<Transaction, Error> begin_immediate(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". When it fails the transaction stays open and is rolled back
  // at destruction.
  Result<void, Error> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;
};

}  // namespace kiv::sqlite
