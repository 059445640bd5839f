/*
 * Tests the agent registry, a `.registry` database in a kivery folder that maps each id to an
 * address, a pid and a start time. Tests seed rows with insert_registry_row or register_agent,
 * then check them through the lookup functions or by reading the whole agents table with all_rows.
 * They cover one row per id, removal by id and by pid, the unsigned 32-bit pid range, pruning rows
 * of dead processes, and a file that is not a database.
 */
#include "transport/registry.hpp"

#include <gmock/gmock.h>

#include "platform/spawn.hpp"
#include "support/harness.hpp"
#include "support/shape.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

using testing::matches_shape;
using testing::TempDir;
using testing::insert_registry_row;

// Dereferences the parse result unchecked, so every caller passes a literal address that parses.
platform::SocketAddress addr(const char* text) { return *platform::SocketAddress::parse(text); }

struct Row {
  std::string id, address;
  std::int64_t pid;
  std::string started;
};

// Opening goes through open_registry, which creates the file if it is absent, so this helper must
// not run in a test that expects no file to exist. ORDER BY id lets tests index the result, so
// rows[0] is "a" before "b".
std::vector<Row> all_rows(const std::filesystem::path& kivery) {
  auto db = open_registry(kivery);
  EXPECT_TRUE(db);
  auto stmt = db->prepare("SELECT id, address, pid, started FROM agents ORDER BY id");
  std::vector<Row> rows;
  // The loop runs while step yields true, that is, while a row is available.
  while (*stmt->step())
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2), stmt->column_text(3)});
  return rows;
}

TEST(RegistryTest, OpeningCreatesTheFileAndAnEmptyTable) {
  TempDir kivery;
  EXPECT_TRUE(all_rows(kivery.path()).empty());
  EXPECT_TRUE(std::filesystem::exists(kivery.path() / ".registry"));
}

// A sender only reads: a missing registry stays missing, and one in use keeps
// its journal files rather than having them made and removed per lookup.
TEST(RegistryTest, LookupsCreateAndRemoveNothing) {
  TempDir kivery;
  // Before any registration, each lookup finds nothing, and the check below shows that lookups
  // never create the registry file.
  EXPECT_FALSE(lookup_listener("a", kivery.path()).address);
  EXPECT_FALSE(lookup_pid("a", kivery.path()));
  EXPECT_FALSE(std::filesystem::exists(kivery.path() / ".registry"));

  ASSERT_TRUE(register_agent("a", addr("127.0.0.1:4242"), kivery.path()));
  EXPECT_EQ(lookup_address("a", kivery.path()), "127.0.0.1:4242");
  const auto wal = kivery.path() / ".registry-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  // Three lookups must leave the WAL's write time unchanged, which shows readers neither rewrite
  // nor recreate the journal.
  const auto made = std::filesystem::last_write_time(wal);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup_listener("a", kivery.path()).address, "127.0.0.1:4242");
  EXPECT_EQ(std::filesystem::last_write_time(wal), made);
  // And a writer after them still finds and changes the row.
  ASSERT_TRUE(unregister_agent("a", kivery.path()));
  EXPECT_FALSE(lookup_address("a", kivery.path()));
}

TEST(RegistryTest, RegisterWritesOneRowPerIdAndTheLatestWins) {
  TempDir kivery;
  // A stale row for "a" with pid 1 is overwritten by the register call, not duplicated, and its
  // pid becomes this test process's own.
  insert_registry_row(kivery.path(), "a", "127.0.0.1:1", 1);
  ASSERT_TRUE(register_agent("a", addr("127.0.0.1:4242"), kivery.path()));
  ASSERT_TRUE(register_agent("b", addr("127.0.0.1:5000"), kivery.path()));

  auto rows = all_rows(kivery.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].address, "127.0.0.1:4242");
  EXPECT_EQ(rows[0].pid, platform::current_pid());
  // Three spellings of the zone suffix are accepted for the started column.
  EXPECT_TRUE(matches_shape(rows[0].started, "####-##-## ##:##:## PT") ||
              matches_shape(rows[0].started, "####-##-## ##:##:## PST") ||
              matches_shape(rows[0].started, "####-##-## ##:##:## PDT"))
      << rows[0].started;
  EXPECT_EQ(lookup_address("a", kivery.path()), "127.0.0.1:4242");
  EXPECT_EQ(lookup_pid("b", kivery.path()), platform::current_pid());
  EXPECT_FALSE(lookup_address("A", kivery.path()));  // ids are case-sensitive
}

TEST(RegistryTest, UnregisterRemovesOnlyThatIdAndMissingIdsAreFine) {
  TempDir kivery;
  ASSERT_TRUE(register_agent("a", addr("127.0.0.1:1"), kivery.path()));
  ASSERT_TRUE(register_agent("b", addr("127.0.0.1:2"), kivery.path()));
  ASSERT_TRUE(unregister_agent("a", kivery.path()));
  // Unregistering an id that has no row still reports success.
  ASSERT_TRUE(unregister_agent("never-there", kivery.path()));
  auto rows = all_rows(kivery.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "b");
}

TEST(RegistryTest, RemovalByPidLeavesARowThatASuccessorWrote) {
  TempDir kivery;
  // The row first holds pid 4242. The successor's register rewrites it with the current pid, so
  // removal by 4242 matches nothing and leaves the row in place.
  insert_registry_row(kivery.path(), "a", "127.0.0.1:1", 4242);
  ASSERT_TRUE(register_agent("a", addr("127.0.0.1:2"), kivery.path()));  // the successor
  ASSERT_TRUE(unregister_agent_if_pid("a", 4242, kivery.path()));
  EXPECT_EQ(lookup_pid("a", kivery.path()), platform::current_pid());
  ASSERT_TRUE(unregister_agent_if_pid("a", platform::current_pid(), kivery.path()));
  EXPECT_TRUE(all_rows(kivery.path()).empty());
  ASSERT_TRUE(unregister_agent_if_pid("never-there", 1, kivery.path()));
}

TEST(RegistryTest, PidLookupYieldsOnlyUnsigned32BitValues) {
  TempDir kivery;
  // A pid of -1 and a pid of 4294967296, one past the unsigned 32-bit maximum, read as no pid;
  // 4294967295 is kept.
  insert_registry_row(kivery.path(), "neg", "127.0.0.1:1", -1);
  insert_registry_row(kivery.path(), "big", "127.0.0.1:1", 4294967296);
  insert_registry_row(kivery.path(), "max", "127.0.0.1:1", 4294967295);
  EXPECT_FALSE(lookup_pid("neg", kivery.path()));
  EXPECT_FALSE(lookup_pid("big", kivery.path()));
  EXPECT_EQ(lookup_pid("max", kivery.path()), 4294967295u);
  EXPECT_FALSE(lookup_pid("missing", kivery.path()));

  // The sender's lookup reads both columns on one connection, each as alone.
  auto neg = lookup_listener("neg", kivery.path());
  // The address is still returned even though this row's pid is unreadable.
  EXPECT_EQ(neg.address, "127.0.0.1:1");
  EXPECT_FALSE(neg.pid);
  auto max = lookup_listener("max", kivery.path());
  EXPECT_EQ(max.address, "127.0.0.1:1");
  EXPECT_EQ(max.pid, 4294967295u);
  auto missing = lookup_listener("missing", kivery.path());
  EXPECT_FALSE(missing.address);
  EXPECT_FALSE(missing.pid);
}

TEST(RegistryTest, PruneRemovesExactlyTheRowsOfDeadProcesses) {
  TempDir kivery;
  const auto dead = testing::dead_pid();
  insert_registry_row(kivery.path(), "alive", "127.0.0.1:1", platform::current_pid());
  // With only a live process's row present, pruning deletes nothing.
  ASSERT_TRUE(prune_stale_agents(kivery.path()));
  EXPECT_EQ(all_rows(kivery.path()).size(), 1u);

  insert_registry_row(kivery.path(), "dead", "127.0.0.1:2", dead);
  ASSERT_TRUE(prune_stale_agents(kivery.path()));
  auto rows = all_rows(kivery.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "alive");
}

TEST(RegistryTest, PruneDeletesNothingWhenARowDoesNotRead) {
  TempDir kivery;
  insert_registry_row(kivery.path(), "dead", "127.0.0.1:2", testing::dead_pid());
  // A pid of -7 cannot be read, so the prune reports failure and also keeps the dead row: no row
  // is deleted unless every row reads.
  insert_registry_row(kivery.path(), "odd", "127.0.0.1:3", -7);
  EXPECT_FALSE(prune_stale_agents(kivery.path()));
  EXPECT_EQ(all_rows(kivery.path()).size(), 2u);
}

TEST(RegistryTest, AFileThatIsNotADatabaseReadsAsEmptyAndFailsWrites) {
  TempDir kivery;
  // 4096 bytes of 'j' do not form a database, so every lookup comes back empty, every write fails,
  // and opening fails.
  testing::write_file(kivery.path() / ".registry", std::string(4096, 'j'));
  EXPECT_FALSE(lookup_address("a", kivery.path()));
  EXPECT_FALSE(lookup_pid("a", kivery.path()));
  EXPECT_FALSE(lookup_listener("a", kivery.path()).address);
  EXPECT_FALSE(register_agent("a", addr("127.0.0.1:1"), kivery.path()));
  EXPECT_FALSE(unregister_agent("a", kivery.path()));
  EXPECT_FALSE(prune_stale_agents(kivery.path()));
  EXPECT_FALSE(open_registry(kivery.path()));
}

}  // namespace
}  // namespace kiv
