/*
 * Builds a small home of perches once per test, runs list, live list and list-working through the
 * harness, and compares stdout exactly. Children print indented under their parent. A child whose
 * parent is not printed shows at the top level with "(parent … not listed)". A perch's liveness
 * comes from its pid and its ready marker, and a stale marker is removed by the first listing that
 * sees it, so later listings in the same test print it without the stale note. Verbose listings
 * add a pending count, the raw info record and closing totals.
 */
#include <gmock/gmock.h>

#include "commands/list.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::PerchSpec;

// ada (a live Self) with its Dazeza and a worker nested under it; bob, whose
// listener died (stale); carl without `ready`; g-psyche nested under a
// folder g that has no record.
class ListPrinterTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  // Members initialise in declaration order: home first, then its activated environment, and only
  // after that kivery_dir(), so the kivery folder is looked up after activate() has run.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();
  // The test's own pid is surely running; carl uses it so that only its missing ready marker keeps
  // it offline.
  const std::uint32_t alive = platform::current_pid();
  // The listeners of the two live perches.
  testing::ListenerStandIn ada_listener{"ada", testing::Checker::Binary};
  testing::ListenerStandIn psyche_listener{"g-psyche", testing::Checker::Binary};

  void SetUp() override {
    auto ada = testing::write_perch(kivery / "ada", {.pid = ada_listener.pid(), .state = PerchState::Live});
    testing::write_perch(kivery / "ada" / "nested" / "ada-psyche",
                         {.pid = PidValue::text("BUSY"), .state = PerchState::Dazeza});
    testing::write_perch(kivery / "ada" / "nested" / "ada-w1", {.pid = 0u, .state = PerchState::Working});
    testing::write_perch(kivery / "bob", {.pid = testing::dead_pid()});
    testing::write_perch(kivery / "carl", {.pid = alive, .ready = false});
    testing::write_perch(kivery / "g" / "nested" / "g-psyche",
                         {.pid = psyche_listener.pid(), .state = PerchState::Dazeza});
    // Two spooled messages for ada, one with an empty sender, make the "pending: 2" the verbose
    // and read-only tests expect.
    ASSERT_TRUE(spool_message_at(ada, "bob", "one"));
    ASSERT_TRUE(spool_message_at(ada, "", "two"));
  }

  // Every listing here must succeed; the helper checks exit status 0 and hands back stdout alone.
  std::string run(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt) {
    auto r = home.run(std::move(args), {.cwd = cwd});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(ListPrinterTest, PrintsOneLinePerPerchUnderItsParent) {
  EXPECT_EQ(run({"list", "--all"}),
            "SELF:ada live online\n"
            "  PSYCHE:ada-psyche psyche online\n"
            "  WORKER:ada-w1 working offline\n"
            "SELF:bob listener offline (stale->offline)\n"
            "SELF:carl listener offline\n"
            "PSYCHE:g-psyche psyche online (parent g not listed)\n");
  EXPECT_EQ(run({"list"}),
            "SELF:ada live online\n"
            "  PSYCHE:ada-psyche psyche online\n"
            "PSYCHE:g-psyche psyche online (parent g not listed)\n");
  // ada is online and so not printed here, which leaves its offline worker at the top level with
  // the not-listed note.
  EXPECT_EQ(run({"list", "--offline"}),
            "SELF:bob listener offline\n"  // its stale `ready` went at the first listing
            "SELF:carl listener offline\n"
            "WORKER:ada-w1 working offline (parent ada not listed)\n");
}

TEST_F(ListPrinterTest, LiveListShowsOnlyLiveAgents) {
  // live list drops plain listeners, so bob and carl vanish, and the offline view is empty because
  // the only offline perch left is ada's worker.
  EXPECT_EQ(run({"live", "list", "--all"}),
            "SELF:ada live online\n"
            "  PSYCHE:ada-psyche psyche online\n"
            "PSYCHE:g-psyche psyche online (parent g not listed)\n");
  EXPECT_EQ(run({"live", "list", "--offline"}), "");
}

TEST_F(ListPrinterTest, VerboseAddsThePendingCountTheRecordAndTheCounts) {
  // Detail lines sit two spaces deeper than their perch: four under a top-level perch, six under a
  // nested one. The totals count ada, ada-psyche and g-psyche as online.
  std::string out = run({"list", "--verbose"});
  EXPECT_THAT(out, HasSubstr("SELF:ada live online\n    pending: 2\n    info: " +
                             testing::read_file(info_file_at(kivery / "ada")) +
                             "\n  PSYCHE:ada-psyche psyche online\n"
                             "      pending: 0\n      info: {"));
  EXPECT_THAT(out, ::testing::EndsWith("3 online, 0 orphan folders\n"));
}

TEST_F(ListPrinterTest, HereKeepsThePerchesThatWorkedInThisProject) {
  // A project_history entry for "webshop" makes ada count as having worked in that folder; no
  // perch names "elsewhere", so live list prints nothing there.
  auto info = InfoJson::parse(testing::read_file(info_file_at(kivery / "ada"))).value();
  info.project_history.push_back({"webshop", "main", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  testing::write_file(info_file_at(kivery / "ada"), info.to_json());
  fs::create_directories(home.root() / "webshop");
  fs::create_directories(home.root() / "elsewhere");
  EXPECT_EQ(run({"list", "--here"}, home.root() / "webshop"), "SELF:ada live online\n");
  EXPECT_EQ(run({"live", "list", "--here"}, home.root() / "elsewhere"), "");
}

TEST_F(ListPrinterTest, AControlCharacterInAFolderNameCannotForgeALine) {
  // The newline in the folder name prints as "?", so the name stays on its own line and cannot
  // pass as a second entry.
  testing::write_perch(kivery / "evil\nSELF:x", {.pid = PidValue::text("BUSY")});
  EXPECT_THAT(run({"list"}), HasSubstr("SELF:evil?SELF:x listener online\n"));
}

// A home the user may only read still shows its counts; a spool that cannot
// be read at all shows "?", never a count of 0, and the listing says so and
// ends with status 1.
TEST_F(ListPrinterTest, AReadOnlyHomeIsCountedOrSaysItCannotBe) {
  // Three messages to ro, each sent with its own stdin body, give ro a pending count of 3 to check
  // under the read-only home.
  const fs::path ro = testing::write_perch(kivery / "ro", {.pid = PidValue::text("BUSY")});
  for (const char* body : {"one", "two", "three"}) ASSERT_EQ(home.run({"send", "ro", "x"}, {.stdin_data = body}).exit_code, 0);
  {
    const testing::ReadOnlyHome read_only(home);
    auto r = read_only.run({"list", "--all", "--verbose"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SELF:ro listener online\n    pending: 3\n"));
    EXPECT_THAT(r.out, HasSubstr("\n    pending: 2\n"));  // ada's
  }
  // The whole spool unreadable: a store leaves its WAL for the next one, and
  // that WAL alone would still hold the rows.
  fs::remove(ro / "spool.db-wal");
  fs::remove(ro / "spool.db-shm");
  testing::write_file(ro / "spool.db", "not a database, and the listing cannot fix that");
  auto r = home.run({"list", "--all", "--verbose"});
  // The unreadable spool turns the status to 1 and shows "?", while ada's count is still printed,
  // so one broken spool does not hide the rest.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("SELF:ro listener online\n    pending: ?\n"));
  EXPECT_THAT(r.out, HasSubstr("SELF:ada live online\n    pending: 2\n"));
  EXPECT_THAT(r.err, HasSubstr("kiv list: could not count the messages of ro: file is not a database\n"));
}

TEST_F(ListPrinterTest, ListWorkingShowsWorkersWhoseReadyIsThere) {
  // bob-w1 is Working but lacks ready, so it stays out; carl-w2 has it, so it shows although its
  // parent carl is offline.
  testing::write_perch(kivery / "bob" / "nested" / "bob-w1", {.pid = 0u, .state = PerchState::Working, .ready = false});
  testing::write_perch(kivery / "carl" / "nested" / "carl-w2", {.pid = 0u, .state = PerchState::Working});
  EXPECT_EQ(run({"list-working"}), "WORKER:ada-w1\nWORKER:carl-w2\n");
  EXPECT_EQ(run({"list-working", "ada"}), "WORKER:ada-w1\n");
  EXPECT_EQ(run({"list-working", "bob"}), "");
  // An id holding "/" is refused before any lookup, with status 1.
  auto r = home.run({"list-working", "a/b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid agent_id 'a/b'"));
}

}  // namespace
}  // namespace kiv
