// A spool whose writer was killed with SIGKILL in the middle of a write
// transaction, used afterwards by the real binary: the committed rows are
// all there, none of the uncommitted ones ever shows, and the file is whole.
#include <gmock/gmock.h>
#include <thread>

#include "registry/home.hpp"
#include "reliability/reliability_support.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SLOWDOWN;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int COMMITTED = 3;
constexpr int UNCOMMITTED = 200;

// Stores COMMITTED rows, then opens a write transaction, inserts rows large
// enough to be spilled into the WAL file before any commit, says "ready" and
// waits to be killed with the transaction open.
KIV_TEST_PROBE("spool-writer-dies-mid-transaction") {
  const fs::path perch = args.at(0);
  for (int i = 0; i < COMMITTED; ++i)
    if (!spool_message_at(perch, "writer", "committed " + std::to_string(i))) return 3;
  auto db = open_spool_at(perch);
  if (!db || !db->execute("PRAGMA cache_size=10")) return 4;
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return 5;
  auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('writer', ?1, 0)");
  if (!insert) return 6;
  const std::string filler(8000, 'u');
  for (int i = 0; i < UNCOMMITTED; ++i) {
    insert->reset();
    if (!insert->bind(1, "uncommitted " + std::to_string(i) + " " + filler) || !insert->run()) return 7;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);  // the test kills it long before
  return 8;
}

TEST(KilledWriterTest, ASpoolWhoseWriterDiedMidTransactionServesTheBinary) {
  testing::KivHome home;
  auto env = home.activate();
  ASSERT_EQ(home.run({"setup", "victim"}).exit_code, 0);
  const fs::path perch = kivery_dir().value() / "victim";

  testing::BackgroundProcess writer(
      {.program = testing::self_executable().string(),
       .args = testing::probe_args("spool-writer-dies-mid-transaction", {perch.string()})});
  ASSERT_EQ(writer.read_line(30s * SLOWDOWN), "ready") << writer.err();
  // The open transaction has reached the disk: its pages sit in the WAL.
  EXPECT_GT(fs::file_size(perch / "spool.db-wal"), UNCOMMITTED * 8000u);
  writer.send_kill();
  ASSERT_TRUE(writer.wait());

  auto listed = home.run({"list", "--all", "--verbose"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("pending: " + std::to_string(COMMITTED)));

  auto once = home.run({"poll", "victim", "listen", "--once", "--timeout", "50"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.out, testing::msg_line("writer", "committed 0") + "\n");

  auto sent = home.run({"send", "victim", "later"}, {.stdin_data = "after the crash"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;

  const std::vector<SpooledMessage> rows = peek_all_at(perch).value();
  std::vector<std::string> pending;
  for (const SpooledMessage& row : rows) pending.push_back(row.body);
  EXPECT_THAT(pending, ElementsAre("committed 1", "committed 2", "after the crash"));
  // Every row ever stored, delivered ones included: no uncommitted one.
  EXPECT_EQ(spool_stats_at(perch).value().rows, COMMITTED + 1);
  EXPECT_EQ(testing::integrity_of(perch / SPOOL_FILE_NAME), "ok");
}

}  // namespace
}  // namespace kiv
