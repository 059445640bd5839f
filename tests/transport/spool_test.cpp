#include "transport/spool.hpp"

#include <gmock/gmock.h>

#include <algorithm>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The spool as the tests see it: raw statements on a connection of its own.
struct Spool {
  fs::path perch;

  sqlite::Database db() const { return open_spool_at(perch).value(); }
  void exec(const std::string& sql) const {
    auto d = db();
    auto r = d.execute(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // (id, delivered, deferred, ttl_seconds) of every row by id.
  std::vector<std::array<std::int64_t, 4>> rows() const {
    auto d = db();
    auto stmt = d.prepare("SELECT id, delivered, deferred, ttl_seconds FROM messages ORDER BY id").value();
    std::vector<std::array<std::int64_t, 4>> out;
    while (*stmt.step())
      out.push_back({stmt.column_int64(0), stmt.column_int64(1), stmt.column_int64(2), stmt.column_int64(3)});
    return out;
  }
  std::vector<std::string> peek_bodies() const {
    std::vector<std::string> out;
    auto peeked = peek_all_at(perch).value();
    for (const auto& m : peeked) out.push_back(m.body);
    return out;
  }
};

class SpoolTest : public ::testing::Test {
 protected:
  TempDir dir;
  Spool spool{dir.path() / "perch"};
  void add(std::string_view from, std::string_view body) { ASSERT_TRUE(spool_message_at(spool.perch, from, body)); }
  void add_deferred(std::string_view from, std::string_view body) {
    ASSERT_TRUE(spool_message_deferred_at(spool.perch, from, body));
  }
};

TEST_F(SpoolTest, OpeningCreatesTheFoldersAndCanBeRepeated) {
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(open_spool_at(deep));
  EXPECT_TRUE(fs::exists(deep / "spool.db"));
  ASSERT_TRUE(open_spool_at(deep));
  Spool again{deep};
  again.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
             "VALUES ('x', 'y', 1, 0, 0, 1)");
  EXPECT_EQ(again.rows().size(), 1u);
}

TEST_F(SpoolTest, AnOlderTableGetsTheMissingColumnsWithPendingRows) {
  fs::create_directories(spool.perch);
  {
    auto db = sqlite::Database::open(spool.perch / "spool.db").value();
    ASSERT_TRUE(db.execute("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
                           "DEFAULT 0)"));
    ASSERT_TRUE(db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)"));
  }
  EXPECT_EQ(pending_count_non_deferred_at(spool.perch).value(), 1);
  EXPECT_THAT(drain_non_deferred_at(spool.perch).value(), ElementsAre("__REPLY_TO__:a\nold"));
}

TEST_F(SpoolTest, InsertsStoreFlagsAndSetTheMarker) {
  add("s", "normal");
  add_deferred("", "later");
  EXPECT_TRUE(fs::exists(spool.perch / ".has-messages"));
  auto rows = spool.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], 0);  // deferred
  EXPECT_EQ(rows[1][2], 1);
  EXPECT_EQ(rows[0][3], 0);  // ttl_seconds
  EXPECT_EQ(rows[1][3], 0);

  auto peeked = peek_all_at(spool.perch).value();
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_LT(peeked[0].id, peeked[1].id);
  EXPECT_EQ(peeked[0].from_id, "s");
  EXPECT_EQ(peeked[1].from_id, "");
  EXPECT_LE(std::abs(peeked[0].created_at - platform::unix_now()), 5);
  EXPECT_EQ(peek_all_at(spool.perch).value(), peeked);  // a peek marks nothing
  // One row at a time, the same rows.
  std::vector<SpooledMessage> visited;
  ASSERT_TRUE(peek_each_at(spool.perch, [&](const SpooledView& row) {
    visited.push_back({row.id, std::string(row.from_id), std::string(row.body), row.created_at});
  }));
  EXPECT_EQ(visited, peeked);
}

TEST_F(SpoolTest, IdFormsResolveFlatAndNestedPerches) {
  testing::KivHome home;
  auto env = home.activate();
  const fs::path kivery = kivery_dir().value();
  ASSERT_TRUE(spool_message(testing::perch_id("s"), "x", "to self"));
  ASSERT_TRUE(spool_message(testing::perch_id("s-psyche"), "s", "to psyche"));
  EXPECT_TRUE(fs::exists(kivery / "s" / "spool.db"));
  EXPECT_TRUE(fs::exists(kivery / "s" / "nested" / "s-psyche" / "spool.db"));
  EXPECT_FALSE(fs::exists(kivery / "s-psyche"));
  EXPECT_THAT(drain_all(testing::perch_id("s-psyche")).value(), ElementsAre("__REPLY_TO__:s\nto psyche"));
  EXPECT_EQ(pending_count(testing::perch_id("s")).value(), 1);
}

TEST_F(SpoolTest, DrainsReturnFramedTextsInIdOrderAndKeepTheRows) {
  add_deferred("", "deferred first");
  add("peer", "then\nnormal");
  EXPECT_THAT(drain_all_at(spool.perch).value(), ElementsAre("deferred first", "__REPLY_TO__:peer\nthen\nnormal"));
  EXPECT_THAT(drain_all_at(spool.perch).value(), IsEmpty());
  auto rows = spool.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], 1);
  EXPECT_EQ(rows[1][1], 1);
}

TEST_F(SpoolTest, DrainOneTakesOnlyTheOldest) {
  add("a", "one");
  add("b", "two");
  EXPECT_EQ(drain_one_at(spool.perch).value(), "__REPLY_TO__:a\none");
  auto rows = spool.rows();
  EXPECT_EQ(rows[0][1], 1);
  EXPECT_EQ(rows[1][1], 0);
  EXPECT_EQ(drain_one_at(spool.perch).value(), "__REPLY_TO__:b\ntwo");
  EXPECT_EQ(drain_one_at(spool.perch).value(), std::nullopt);
}

TEST_F(SpoolTest, TakeFirstMatchingMarksOnlyTheRowItReturns) {
  EXPECT_FALSE(spool_exists_at(spool.perch));
  add("b", "before");
  const std::int64_t baseline = last_row_id_at(spool.perch).value();
  EXPECT_TRUE(spool_exists_at(spool.perch));
  add("c", "other sender");
  add_deferred("b", "deferred reply");
  add("b", "later");
  auto from_b = [](const SpooledMessage& m) { return m.from_id == "b"; };
  auto taken = take_first_matching_at(spool.perch, baseline, from_b).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, "deferred reply");
  EXPECT_EQ(take_first_matching_at(spool.perch, baseline, from_b).value()->body, "later");
  EXPECT_EQ(take_first_matching_at(spool.perch, baseline, from_b).value(), std::nullopt);
  std::vector<std::string> left;
  const auto rows = peek_all_at(spool.perch);
  for (const auto& m : rows.value()) left.push_back(m.body);
  EXPECT_THAT(left, ElementsAre("before", "other sender"));
  EXPECT_EQ(last_row_id_at(spool.perch).value(), baseline + 3);
}

TEST_F(SpoolTest, NonDeferredDrainsLeaveDeferredRowsForTheHooks) {
  add_deferred("", "for hooks");
  EXPECT_THAT(drain_non_deferred_at(spool.perch).value(), IsEmpty());
  add("p", "for poll");
  EXPECT_THAT(drain_non_deferred_at(spool.perch).value(), ElementsAre("__REPLY_TO__:p\nfor poll"));
  EXPECT_THAT(spool.peek_bodies(), ElementsAre("for hooks"));

  add("q", "with time");
  auto meta = drain_non_deferred_with_metadata_at(spool.perch).value();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].from_id, "q");
  EXPECT_EQ(meta[0].body, "with time");
  EXPECT_LE(std::abs(meta[0].created_at - platform::unix_now()), 5);
  EXPECT_THAT(spool.peek_bodies(), ElementsAre("for hooks"));
}

TEST_F(SpoolTest, PeekNonDeferredReadsPollRowsAndMarksNone) {
  add_deferred("h", "for hooks");
  spool.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'00ff', 1)");
  add("a", "first");
  add("", "second");
  // The unreadable row does not count against the limit.
  auto one = peek_non_deferred_at(spool.perch, 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].from_id, "a");
  EXPECT_EQ(one[0].body, "first");
  EXPECT_LE(std::abs(one[0].created_at - platform::unix_now()), 5);
  auto all = peek_non_deferred_at(spool.perch).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], one[0]);
  EXPECT_EQ(all[1].body, "second");
  EXPECT_EQ(pending_count_at(spool.perch).value(), 4);  // nothing marked

  ASSERT_TRUE(mark_delivered_at(spool.perch, {one[0].id}));
  auto rest = peek_non_deferred_at(spool.perch, 1).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, "second");
}

// A reader that bounds the bodies it takes gets no row after the one that
// reaches the bound, and rows it passes over are neither read nor counted.
TEST_F(SpoolTest, PeekNonDeferredStopsAtTheBoundOfBodies) {
  for (char c : std::string("abcde")) add("a", std::string(100, c));
  auto db = spool.db();
  const auto bodies = [](const std::vector<SpooledMessage>& rows) {
    std::string firsts;
    for (const SpooledMessage& m : rows) firsts += m.body.front();
    return firsts;
  };
  EXPECT_EQ(bodies(peek_non_deferred_on(db, std::nullopt, 250).value()), "abc");
  EXPECT_EQ(bodies(peek_non_deferred_on(db, std::nullopt, 1).value()), "a");
  EXPECT_EQ(bodies(peek_non_deferred_on(db, 2, 250).value()), "ab");
  const std::int64_t first = peek_non_deferred_on(db, 1).value().front().id;
  EXPECT_EQ(bodies(peek_non_deferred_on(db, std::nullopt, 250, {first, first + 2}).value()), "bde");
}

TEST_F(SpoolTest, MarkDeliveredTouchesOnlyTheListedRows) {
  ASSERT_TRUE(mark_delivered_at(dir.path() / "never", {}));
  EXPECT_FALSE(fs::exists(dir.path() / "never"));  // an empty list opens nothing

  add("a", "one");
  add("a", "two");
  auto peeked = peek_all_at(spool.perch).value();
  ASSERT_TRUE(mark_delivered_at(spool.perch, {}));
  EXPECT_EQ(spool.peek_bodies().size(), 2u);
  ASSERT_TRUE(mark_delivered_at(spool.perch, {peeked[0].id, 999}));
  EXPECT_THAT(spool.peek_bodies(), ElementsAre("two"));
}

// A row made pending again leaves the perch as a new message does: marked,
// so that the session's next hook looks for it. The hooks read the spool
// only when the marker is there.
TEST_F(SpoolTest, ARowMadePendingAgainMarksThePerchForTheHooks) {
  add("a", "one");
  add("a", "two");
  spool.exec("UPDATE messages SET delivered = 1");
  fs::remove(spool.perch / ".has-messages");
  auto db = spool.db();
  ASSERT_TRUE(mark_pending_again_on(db, spool.perch, {2}));
  EXPECT_TRUE(fs::exists(spool.perch / ".has-messages"));
  const auto rows = spool.rows();
  EXPECT_EQ(rows[0][1], 1);  // only the listed row
  EXPECT_EQ(rows[1][1], 0);
  // Nothing listed, nothing marked.
  fs::remove(spool.perch / ".has-messages");
  ASSERT_TRUE(mark_pending_again_on(db, spool.perch, {}));
  EXPECT_FALSE(fs::exists(spool.perch / ".has-messages"));
}

// Rows marked together are marked by runs of consecutive ids: a run must
// not reach a row between two listed ids, whatever the order of the list.
TEST_F(SpoolTest, MarkingTogetherTouchesExactlyTheListedRows) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> listed;
  };
  const std::vector<Case> cases = {
      {"one run", {2, 3, 4, 5, 6}},
      {"every other row", {1, 3, 5, 7, 9}},
      {"runs out of order", {7, 8, 2, 3, 4, 10}},
      {"descending", {6, 5, 4}},
      {"repeats", {2, 2, 3, 3, 9}},
      {"past the last row", {9, 10, 11, 12}},
      {"the ends of the id range", {INT64_MIN, -1, 0, INT64_MAX - 1, INT64_MAX}},
  };
  for (int i = 1; i <= 10; ++i) add("a", "row " + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spool.exec("UPDATE messages SET delivered = 0");
    auto db = spool.db();
    ASSERT_TRUE(mark_delivered_together_on(db, c.listed));
    for (const auto& row : spool.rows()) {
      const bool listed = std::find(c.listed.begin(), c.listed.end(), row[0]) != c.listed.end();
      EXPECT_EQ(row[1], listed ? 1 : 0) << "row " << row[0];
    }
  }
}

TEST_F(SpoolTest, CountsAndStatistics) {
  EXPECT_EQ(spool_stats_at(spool.perch).value(), (SpoolStats{0, 0}));
  add_deferred("", "d1");
  add_deferred("", "d2");
  add("n", "grüße");
  EXPECT_EQ(pending_count_at(spool.perch).value(), 3);
  EXPECT_EQ(pending_count_non_deferred_at(spool.perch).value(), 1);
  ASSERT_TRUE(drain_one_at(spool.perch));
  EXPECT_EQ(pending_count_at(spool.perch).value(), 2);
  // Delivered rows still count; LENGTH counts characters, not bytes.
  EXPECT_EQ(spool_stats_at(spool.perch).value(), (SpoolStats{3, 2 + 2 + 5}));
}

// The names in a folder, to see that a read left nothing behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One reader counts spools of every kind in turn, the ones it cannot read
// among them, with the counts and the failures of a connection per spool,
// and changes no folder.
TEST_F(SpoolTest, AReaderOfManySpoolsCountsAsAConnectionPerSpoolDoes) {
  auto at = [&](std::string_view name) { return dir.path() / name; };
  // Closed cleanly: the file alone.
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(spool_message_at(at("clean"), "x", body));
  ASSERT_TRUE(drain_one_at(at("clean")));
  { Spool{at("clean")}.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
  fs::remove(at("clean") / "spool.db-wal");
  // A WAL left by a store for the next one, with its shared-memory file.
  for (const char* body : {"a", "b"}) ASSERT_TRUE(spool_message_at(at("kept"), "x", body));
  // A writer still at work: committed rows in its WAL, one more uncommitted.
  for (const char* body : {"a", "b", "c", "d"}) ASSERT_TRUE(spool_message_at(at("live"), "x", body));
  auto writer = open_spool_at(at("live")).value();
  auto tx = sqlite::Transaction::begin_immediate(writer).value();
  ASSERT_TRUE(writer.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'uncommitted', 0)"));
  // Not a database; a folder without a spool; an older table without the
  // columns the count reads.
  fs::create_directories(at("broken"));
  testing::write_file(at("broken") / "spool.db", "not a database");
  fs::create_directories(at("empty"));
  fs::create_directories(at("old"));
  {
    auto old = sqlite::Database::open(at("old") / "spool.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT)"));
  }

  const std::vector<std::string> perches{"clean", "broken", "kept", "empty", "live", "old", "clean"};
  std::vector<std::vector<std::string>> before;
  for (const auto& name : perches) before.push_back(names_in(at(name)));
  SpoolReader reader;
  for (std::size_t i = 0; i < perches.size(); ++i) {
    SCOPED_TRACE(perches[i]);
    const auto one_connection = count_pending_read_only_at(at(perches[i]));
    const auto shared = reader.count_pending_at(at(perches[i]));
    EXPECT_EQ(names_in(at(perches[i])), before[i]);
    // A folder without a spool counts none by the reader; a connection of
    // its own fails to open what is not there.
    if (perches[i] == "empty") {
      EXPECT_EQ(shared.value(), 0);
      continue;
    }
    ASSERT_EQ(static_cast<bool>(shared), static_cast<bool>(one_connection));
    if (shared)
      EXPECT_EQ(*shared, *one_connection);
    else
      EXPECT_EQ(shared.error().message, one_connection.error().message);
  }
  EXPECT_EQ(reader.count_pending_at(at("clean")).value(), 2);
  EXPECT_EQ(reader.count_pending_at(at("kept")).value(), 2);
  EXPECT_EQ(reader.count_pending_at(at("live")).value(), 4);
  EXPECT_FALSE(reader.count_pending_at(at("broken")));
}

// A spool reached through a link, of a folder on its path or of the file
// itself, counts as the file the link names.
TEST_F(SpoolTest, AReaderOfManySpoolsFollowsLinks) {
  auto at = [&](std::string_view name) { return dir.path() / name; };
  for (const char* body : {"a", "b"}) ASSERT_TRUE(spool_message_at(at("real"), "x", body));
  { Spool{at("real")}.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
  fs::remove(at("real") / "spool.db-wal");
  fs::create_directory_symlink(at("real"), at("folder-link"));
  fs::create_directories(at("file-link"));
  fs::create_symlink(at("real") / "spool.db", at("file-link") / "spool.db");

  // A spool whose writer still holds it, its rows in the WAL.
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(spool_message_at(at("live"), "x", body));
  auto writer = open_spool_at(at("live")).value();
  ASSERT_TRUE(writer.execute("SELECT count(*) FROM messages"));
  ASSERT_GT(fs::file_size(at("live") / "spool.db-wal"), 0u);
  fs::create_directory_symlink(at("live"), at("live-folder-link"));
  fs::create_directories(at("live-file-link"));
  fs::create_symlink(at("live") / "spool.db", at("live-file-link") / "spool.db");

  SpoolReader reader;
  for (const char* perch : {"folder-link", "file-link", "real"}) {
    SCOPED_TRACE(perch);
    EXPECT_EQ(reader.count_pending_at(at(perch)).value(), 2);
  }
  for (const char* perch : {"live-folder-link", "live-file-link", "live"}) {
    SCOPED_TRACE(perch);
    EXPECT_EQ(reader.count_pending_at(at(perch)).value(), 3);
  }
  EXPECT_EQ(names_in(at("live-file-link")), std::vector<std::string>{"spool.db"});
}

// The upkeep's look at a spool: the statistics and live pending rows of a
// sound one; of one that SQLite's quick check finds damaged, the finding and
// the pending rows that still read; a failure for one that is no database.
// It changes no folder.
TEST_F(SpoolTest, TheUpkeepLookNamesDamageAndTheRowsThatStillRead) {
  auto at = [&](std::string_view name) { return dir.path() / name; };
  for (const char* perch : {"sound", "index", "table"}) {
    for (const char* body : {"a", "bb", "ccc"}) ASSERT_TRUE(spool_message_at(at(perch), "x", body));
    ASSERT_TRUE(drain_one_at(at(perch)));
  }
  testing::damage_spool_page(at("index"), "messages_pending");
  testing::damage_spool_page(at("table"), "messages");
  fs::create_directories(at("broken"));
  testing::write_file(at("broken") / "spool.db", "not a database");
  std::vector<std::vector<std::string>> before;
  for (const char* perch : {"sound", "index", "table", "broken"}) before.push_back(names_in(at(perch)));

  EXPECT_EQ(check_spool_read_only_at(at("sound")).value(),
            (SpoolCheck{.damage = std::nullopt, .stats = {3, 6}, .pending = 2}));
  const SpoolCheck index = check_spool_read_only_at(at("index")).value();
  ASSERT_TRUE(index.damage);
  EXPECT_THAT(*index.damage, ::testing::Not(::testing::HasSubstr("\n")));
  EXPECT_EQ(index.pending, 2);  // the table's rows read without the index
  const auto table = check_spool_read_only_at(at("table"));
  ASSERT_TRUE(table && table->damage) << (table ? "sound" : table.error().message);
  EXPECT_EQ(table->pending, 0);
  EXPECT_EQ(check_spool_read_only_at(at("broken")).error().message, "file is not a database");
  EXPECT_FALSE(check_spool_read_only_at(at("none")));
  int i = 0;
  for (const char* perch : {"sound", "index", "table", "broken"}) EXPECT_EQ(names_in(at(perch)), before[i++]) << perch;
  // A look that takes the usual locks finds the same.
  for (const char* perch : {"sound", "index", "table", "broken"}) {
    const auto free = check_spool_read_only_at(at(perch));
    const auto locked = check_spool_locked_at(at(perch));
    ASSERT_EQ(static_cast<bool>(locked), static_cast<bool>(free)) << perch;
    if (locked)
      EXPECT_EQ(*locked, *free) << perch;
    else
      EXPECT_EQ(locked.error().message, free.error().message) << perch;
  }
}

TEST_F(SpoolTest, ARowLivesUntilTheEndOfItsLifetime) {
  // Retried when the second changes while the case runs, which would move
  // the boundary under it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    spool.exec("DELETE FROM messages");
    testing::wait_for_next_second();
    const std::int64_t now = platform::unix_now();
    spool.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'edge', " +
               std::to_string(now - 60) + ", 60)");
    spool.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'gone', " +
               std::to_string(now - 61) + ", 60)");
    auto count = pending_count_at(spool.perch).value();
    auto peeked = spool.peek_bodies();
    auto left = spool.rows().size();
    if (platform::unix_now() != now) continue;
    EXPECT_EQ(count, 1);
    EXPECT_THAT(peeked, ElementsAre("edge"));
    EXPECT_EQ(left, 1u);  // the peek purged the expired row
    return;
  }
  GTEST_SKIP() << "the clock kept moving";
}

TEST_F(SpoolTest, RowsOfTheWrongTypeStayPendingAndFailOnlyTheSingleDrain) {
  add("a", "fine");
  spool.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'00ff', 1)");
  EXPECT_THAT(drain_all_at(spool.perch).value(), ElementsAre("__REPLY_TO__:a\nfine"));
  EXPECT_EQ(pending_count_at(spool.perch).value(), 1);
  EXPECT_FALSE(drain_one_at(spool.perch));
  EXPECT_EQ(pending_count_at(spool.perch).value(), 1);
}

// A drain that fails half way must not leave rows marked that nobody got.
TEST_F(SpoolTest, AFailedDrainMarksNothing) {
  add("a", "one");
  add("a", "two");
  add("a", "three");
  spool.exec("CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN NEW.id = 2 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto drained = drain_all_at(spool.perch);
  ASSERT_FALSE(drained);
  EXPECT_THAT(drained.error().message, ::testing::HasSubstr("refused"));
  EXPECT_EQ(pending_count_at(spool.perch).value(), 3);

  spool.exec("DROP TRIGGER refuse_second");
  EXPECT_EQ(drain_all_at(spool.perch).value().size(), 3u);
}

TEST_F(SpoolTest, AFolderThatCannotBeMadeIsAnError) {
  testing::write_file(dir.path() / "file", "x");
  auto stored = spool_message_at(dir.path() / "file" / "perch", "a", "b");
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().message, ::testing::HasSubstr("create perch folder"));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

using testing::store_frame_message;

// A sender without a receipt stores its message unless the listener noted
// that very frame: the same port, sender and body, no older than the send.
TEST(FrameNoteTest, TheSenderStoresOnlyWhatNoListenerNoted) {
  testing::TempDir dir;
  const std::filesystem::path perch = dir.path() / "bob";
  // As the sender does, the send's time is taken before the listener notes
  // the frame: on a busy machine the notes can be seconds later.
  const std::int64_t sent_at = platform::unix_now() - 1;
  {
    auto db = open_spool_at(perch).value();
    ASSERT_TRUE(prepare_frame_notes(db));
    ASSERT_EQ(store_frame_message(db, perch, "ada", "hello", 40000, [] { return false; }).value(),
              FrameStored::Stored);
    ASSERT_EQ(store_frame_message(db, perch, "ada", "taken back", 40001, [] { return true; }).value(),
              FrameStored::Withdrawn);
  }
  // No note is younger than this.
  const std::int64_t noted_by = platform::unix_now();
  struct Row {
    const char* name;
    std::uint16_t port;
    const char* from;
    const char* body;
    std::int64_t since;
    FallbackStored outcome;
  };
  const Row rows[] = {
      {"the noted frame", 40000, "ada", "hello", sent_at, FallbackStored::AlreadyStored},
      {"another port", 40002, "ada", "hello", sent_at, FallbackStored::Stored},
      {"another sender", 40000, "bea", "hello", sent_at, FallbackStored::Stored},
      {"another body", 40000, "ada", "hello!", sent_at, FallbackStored::Stored},
      {"a note older than the send", 40000, "ada", "hello", noted_by + 1, FallbackStored::Stored},
      {"a withdrawn frame", 40001, "ada", "taken back", sent_at, FallbackStored::Stored},
  };
  for (const Row& row : rows)
    EXPECT_EQ(spool_unless_stored_at(perch, row.from, row.body, row.port, row.since).value(), row.outcome) << row.name;
  std::vector<std::string> bodies;
  const std::vector<SpooledMessage> rows_now = peek_all_at(perch).value();
  for (const auto& m : rows_now) bodies.push_back(m.from_id + "|" + m.body);
  EXPECT_THAT(bodies, ::testing::ElementsAre("ada|hello", "ada|hello", "bea|hello", "ada|hello!", "ada|hello",
                                             "ada|taken back"));
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));
}

}  // namespace
}  // namespace kiv
