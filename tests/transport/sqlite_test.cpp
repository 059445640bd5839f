#include "transport/sqlite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <gmock/gmock.h>
#include <thread>

#include "support/harness.hpp"

namespace kiv::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Database open_ok(const std::filesystem::path& file) {
  auto db = Database::open(file);
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(db->use_wal_and_busy_timeout());
  return std::move(*db);
}

std::int64_t count_rows(Database& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(*stmt->step());
  return stmt->column_int64(0);
}

TEST(SqliteTest, OpenCreatesAWalDatabase) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.db"));
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(SqliteTest, NumberedParametersCarryAnyBytes) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (a TEXT, b INTEGER)"));
  static constexpr char ODD[] = "nul\0in \xff\xfe the middle";
  const std::string odd(ODD, sizeof ODD - 1);
  {
    auto insert = db.prepare("INSERT INTO t (a, b) VALUES (?2, ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::int64_t{-42}));
    ASSERT_TRUE(insert->bind(2, odd));
    ASSERT_TRUE(insert->run());
    insert->reset();
    ASSERT_TRUE(insert->bind(2, std::string_view{}));
    ASSERT_TRUE(insert->run());
  }
  auto select = db.prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->column_type(0), ColumnType::Text);
  EXPECT_EQ(select->column_text(0), odd);
  EXPECT_EQ(select->column_type(1), ColumnType::Integer);
  EXPECT_EQ(select->column_int64(1), -42);
  ASSERT_TRUE(*select->step());
  // An empty text is stored as text, not as NULL.
  EXPECT_EQ(select->column_type(0), ColumnType::Text);
  EXPECT_EQ(select->column_text(0), "");
  EXPECT_FALSE(*select->step());
}

TEST(SqliteTest, ErrorsAreValues) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  auto bad = db.prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, ::testing::HasSubstr("no such table"));

  testing::write_file(dir.path() / "not.db", std::string(4096, 'j'));
  auto junk = Database::open(dir.path() / "not.db");
  ASSERT_TRUE(junk);  // SQLite reads the file only at the first statement
  EXPECT_FALSE(junk->use_wal_and_busy_timeout());

  EXPECT_FALSE(Database::open(dir.path() / "no" / "such" / "folder.db"));
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count_rows(db), 0);
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count_rows(db), 1);
}

// A second writer waits for the first instead of failing at once.
TEST(SqliteTest, WriterWaitsForAnotherConnectionsLock) {
  TempDir dir;
  auto first = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(first.execute("CREATE TABLE t (a INTEGER)"));
  auto second = open_ok(dir.path() / "x.db");

  auto held = Transaction::begin_immediate(first);
  ASSERT_TRUE(held);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(held->commit());
  });
  auto start = std::chrono::steady_clock::now();
  auto tx = Transaction::begin_immediate(second);
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 4s);
}

// One-transaction connections that defer their checkpoint leave the WAL for
// the next one, which reads its rows; the WAL stays within the bound plus one
// connection's writes, since the connection that finds it past the bound
// copies it into the database and removes it.
TEST(SqliteTest, DeferredCheckpointsKeepABoundedWalWhoseRowsTheNextConnectionReads) {
  TempDir dir;
  const auto file = dir.path() / "x.db";
  const auto wal = dir.path() / "x.db-wal";
  constexpr std::uintmax_t BOUND = 64 * 1024;
  { ASSERT_TRUE(open_ok(file).execute("CREATE TABLE t (a TEXT)")); }
  const std::string text(3000, 'x');
  std::uintmax_t largest = 0;
  bool kept = false, removed = false;
  for (int i = 0; i < 60; ++i) {
    {
      auto db = open_ok(file);
      db.defer_checkpoint_below(BOUND);
      auto insert = db.prepare("INSERT INTO t (a) VALUES (?1)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, text));
      ASSERT_TRUE(insert->run());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(wal, ec);
    if (ec) {
      removed = true;
    } else {
      kept = true;
      largest = std::max(largest, size);
    }
    auto reader = open_ok(file);
    reader.defer_checkpoint_below(BOUND);
    ASSERT_EQ(count_rows(reader), i + 1);
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(removed);
  EXPECT_LT(largest, BOUND + 16 * 1024);
}

// A store that dies after its commit, before closing, loses nothing: the
// files as they are at that moment (the database and its WAL, without the
// index a crash takes with it) hold the row.
TEST(SqliteTest, ARowCommittedByADeferringConnectionIsInTheFilesBeforeItCloses) {
  TempDir dir;
  const auto file = dir.path() / "x.db";
  { ASSERT_TRUE(open_ok(file).execute("CREATE TABLE t (a TEXT)")); }
  const auto crashed = dir.path() / "crashed";
  std::filesystem::create_directories(crashed);
  {
    auto db = open_ok(file);
    db.defer_checkpoint_below(1024 * 1024);
    ASSERT_TRUE(db.execute("INSERT INTO t (a) VALUES ('kept')"));
    for (const char* suffix : {"", "-wal"})
      std::filesystem::copy_file(file.string() + suffix, (crashed / "x.db").string() + suffix);
  }
  auto db = open_ok(crashed / "x.db");
  EXPECT_EQ(count_rows(db), 1);
}

// A kept statement is parsed once and comes back ready: from its first row,
// its parameters cleared. A text in use twice at once gets two statements.
TEST(SqliteTest, AReusedStatementComesBackResetAndANestedUseGetsItsOwn) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(db.execute("INSERT INTO t (a) VALUES (1), (2), (3)"));
  constexpr std::string_view SELECT = "SELECT a FROM t WHERE ?1 IS NULL OR a > ?1 ORDER BY a";
  {
    auto first = db.reuse(SELECT);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind(1, std::int64_t{1}));
    ASSERT_TRUE(*(*first)->step());
    EXPECT_EQ((*first)->column_int64(0), 2);
    // Used again while the first is in hand: a statement of its own.
    auto nested = db.reuse(SELECT);
    ASSERT_TRUE(nested);
    ASSERT_TRUE(*(*nested)->step());
    EXPECT_EQ((*nested)->column_int64(0), 1);
    ASSERT_TRUE(*(*first)->step());
    EXPECT_EQ((*first)->column_int64(0), 3);
  }
  auto again = db.reuse(SELECT);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*(*again)->step());
  EXPECT_EQ((*again)->column_int64(0), 1);  // no binding left over
  EXPECT_FALSE(db.reuse("SELECT nonsense FROM nowhere"));
}

// A statement put back mid-read holds no read: another connection's
// checkpoint copies the whole WAL.
TEST(SqliteTest, AReusedStatementPutBackMidReadHoldsNoSnapshot) {
  TempDir dir;
  auto db = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(db.execute("INSERT INTO t (a) VALUES (1), (2)"));
  {
    auto reading = db.reuse("SELECT a FROM t");
    ASSERT_TRUE(reading);
    ASSERT_TRUE(*(*reading)->step());
  }
  auto other = open_ok(dir.path() / "x.db");
  ASSERT_TRUE(other.execute("INSERT INTO t (a) VALUES (3)"));
  auto ckpt = other.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(ckpt);
  ASSERT_TRUE(*ckpt->step());
  EXPECT_EQ(ckpt->column_int64(0), 0);                           // not blocked
  EXPECT_EQ(ckpt->column_int64(1), ckpt->column_int64(2));       // all copied
}

// A file reader reads one file after another by their plain table names,
// creates nothing (not even a file it was asked for that is missing), and
// keeps a file attached while a statement still reads it.
TEST(SqliteTest, AFileReaderReadsFilesInTurnAndCreatesNothing) {
  TempDir dir;
  for (int rows : {1, 2}) {
    auto db = open_ok(dir.path() / (std::to_string(rows) + ".db"));
    ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.execute("INSERT INTO t (a) VALUES (1)"));
  }
  auto reader = Database::open_file_reader();
  ASSERT_TRUE(reader) << reader.error().message;
  for (ReadWay way : {ReadWay::Immutable, ReadWay::SharedIndex, ReadWay::ReadOnly}) {
    EXPECT_FALSE(reader->attach_read_only(dir.path() / "missing.db", way));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
  }
  for (int rows : {1, 2}) {
    ASSERT_TRUE(reader->attach_read_only(dir.path() / (std::to_string(rows) + ".db"), ReadWay::Immutable));
    {
      auto stmt = reader->prepare("SELECT COUNT(*) FROM t");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(*stmt->step());
      EXPECT_EQ(stmt->column_int64(0), rows);
      EXPECT_FALSE(reader->detach());
    }
    EXPECT_FALSE(reader->execute("INSERT INTO t (a) VALUES (1)"));
    EXPECT_TRUE(reader->detach());
  }
}

// A connection that checkpoints on demand lets its WAL grow past SQLite's
// automatic bound, says how large it is, and copies it when told.
TEST(SqliteTest, OnDemandCheckpointsRunOnlyWhenAsked) {
  TempDir dir;
  const auto file = dir.path() / "x.db";
  auto db = open_ok(file);
  db.checkpoint_on_demand();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a TEXT)"));
  const auto size_before = std::filesystem::file_size(file);
  const std::string text(3000, 'x');
  for (int i = 0; i < 1200; ++i) {
    auto insert = db.reuse("INSERT INTO t (a) VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE((*insert)->bind(1, text));
    ASSERT_TRUE((*insert)->run());
  }
  EXPECT_GT(db.wal_frames(), 1200);  // past the automatic checkpoint's 1000
  EXPECT_EQ(std::filesystem::file_size(file), size_before);
  ASSERT_TRUE(db.checkpoint());
  EXPECT_EQ(db.wal_frames(), 0);
  EXPECT_GT(std::filesystem::file_size(file), size_before + 1200 * 3000);
  EXPECT_EQ(count_rows(db), 1200);
}

// A table `t` of `rows` rows, all of them still in the WAL, which the
// closing writer leaves with its shared-memory file.
void write_rows_left_in_wal(const std::filesystem::path& file, int rows) {
  auto db = open_ok(file);
  db.defer_checkpoint_below(std::uintmax_t{1} << 30);
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.execute("INSERT INTO t (a) VALUES (1)"));
}

// Where a database should be, anything but a regular file (a link is
// followed to one) is refused at once by every open, with the reason; a
// FIFO among them, which would hold an open until a writer came.
TEST(SqliteTest, EveryOpenRefusesWhatIsNoRegularFile) {
  TempDir dir;
  namespace fs = std::filesystem;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_directory(dir.path() / "folder");
  // A link to nothing, whose target an open that creates would make.
  fs::create_symlink(dir.path() / "elsewhere" / "made.db", dir.path() / "to-nothing");
  fs::create_directory(dir.path() / "elsewhere");
  for (const char* name : {"fifo", "to-fifo", "zero", "folder", "to-nothing"}) {
    const fs::path file = dir.path() / name;
    std::vector<Result<Database, Error>> opens;
    opens.push_back(Database::open(file));
    for (ReadWay way : {ReadWay::Immutable, ReadWay::SharedIndex, ReadWay::PrivateIndex, ReadWay::ReadOnly})
      opens.push_back(Database::open_read_only_as(file, way));
    for (const auto& opened : opens) {
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(opened.error().message, std::string(name) + " is not a regular file");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // A link to a database is one.
  { auto db = open_ok(dir.path() / "real.db"); }
  fs::create_symlink(dir.path() / "real.db", dir.path() / "to-real.db");
  EXPECT_TRUE(Database::open_read_only(dir.path() / "to-real.db"));
}

// The library's own opens of a database's journal files never wait on a
// FIFO put in their place either: the read fails instead.
TEST(SqliteTest, AFifoForAJournalFileFailsTheReadWithoutHoldingIt) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "x.db";
  write_rows_left_in_wal(file, 1);
  ASSERT_TRUE(fs::exists(file.string() + "-wal") && fs::exists(file.string() + "-shm"));
  for (const char* journal : {"-shm", "-wal"}) {
    SCOPED_TRACE(journal);
    const fs::path kept = file.string() + journal + ".kept";
    fs::rename(file.string() + journal, kept);
    ASSERT_EQ(::mkfifo((file.string() + journal).c_str(), 0600), 0);
    for (ReadWay way : {ReadWay::SharedIndex, ReadWay::ReadOnly}) {
      auto db = Database::open_read_only_as(file, way);
      EXPECT_FALSE(db && db->execute("SELECT COUNT(*) FROM t"));
    }
    auto reader = Database::open_file_reader();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->attach_read_only(file, ReadWay::SharedIndex) && reader->execute("SELECT COUNT(*) FROM t"));
    fs::remove(file.string() + journal);
    fs::rename(kept, file.string() + journal);
  }
}

// A WAL whose shared-memory file is gone is read with an index of the
// reader's own: its rows are seen, and no file is made or changed beside it.
TEST(SqliteTest, APrivateIndexReadsAWalAndMakesNoFile) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "x.db";
  write_rows_left_in_wal(file, 3);
  fs::remove(file.string() + "-shm");
  const auto wal = file.string() + "-wal";
  const std::string wal_bytes = testing::read_file(wal);
  const auto folder_time = fs::last_write_time(dir.path());
  {
    auto db = Database::open_read_only_as(file, ReadWay::PrivateIndex);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(count_rows(*db), 3);
    EXPECT_FALSE(db->execute("INSERT INTO t (a) VALUES (1)"));
  }
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  EXPECT_EQ(testing::read_file(wal), wal_bytes);
  EXPECT_EQ(fs::last_write_time(dir.path()), folder_time);
  // The next writer finds every row in place.
  auto db = open_ok(file);
  EXPECT_EQ(count_rows(db), 3);
}

}  // namespace
}  // namespace kiv::sqlite
