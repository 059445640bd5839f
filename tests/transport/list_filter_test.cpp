/*
 * Tests list_filter, which scans kivery for top-level and nested perch folders. It sorts each into
 * an online row, an offline row (stale ones with a suffix) or an orphan count. collect gathers
 * rows by mode, repository filter and accepted state, and can count each row's pending spool
 * messages. stream hands the same rows one by one in the order group_by_parent arranges them.
 * Listing has side effects: a perch judged stale loses its `ready` file. The fixture activates a
 * KivHome and resets the orphan grace after each test; path helpers read parent and grandparent
 * folder names.
 */
#include <gmock/gmock.h>

#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "transport/list_filter.hpp"
#include "transport/spool.hpp"

namespace kiv::list_filter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ids(const std::vector<ListedPerch>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Accepts every state, so no perch is left out by state.
bool any_state(PerchState) { return true; }

class ListFilterTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  // Members initialize in declaration order, so the home exists before it is activated, and
  // kivery_dir is read only after activation.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();

  // Clears any grace a test set, so it does not carry into later tests.
  void TearDown() override { set_list_orphan_grace_override(std::nullopt); }

  static fs::path nested(const fs::path& parent, std::string_view id) { return parent / "nested" / id; }

  fs::path perch(const fs::path& dir, PidValue pid, PerchState state = PerchState::Listener, bool ready = true,
                 std::optional<std::uint32_t> parent_pid = std::nullopt) {
    // Writes a record, and a `ready` file unless ready is false, through write_perch; the default
    // is a ready listener.
    return testing::write_perch(dir, {.pid = pid, .state = state, .ready = ready, .parent_pid = parent_pid});
  }
  // Online by its text pid, where what makes a perch online is not the point.
  fs::path online(std::string_view id) { return perch(kivery / id, PidValue::text("BUSY")); }
  fs::path online_nested(std::string_view parent, std::string_view id) {
    return perch(nested(kivery / parent, id), PidValue::text("BUSY"));
  }

  static void age(const fs::path& dir, std::chrono::seconds by) {
    // Moves the folder's time back, so it is older than the orphan grace.
    fs::last_write_time(dir, fs::file_time_type::clock::now() - by);
  }
  void wrapper_alive(std::string_view self_id) {
    // The wrapper's pid file holds this test process's pid, which is live, so the wrapper counts
    // as alive.
    testing::write_file(status_dir().value() / (".psyche-wrapper-" + std::string(self_id) + ".pid"),
                        std::to_string(platform::current_pid()) + "\n");
  }
};

TEST(ListModeTest, FlagsChooseTheMode) {
  struct Case {
    bool all, offline;
    ListMode mode;
    bool online, offline_rows;
  };
  // The offline flag wins: all together with offline still gives Offline, which shows no online
  // rows.
  for (const Case& c :
       {Case{false, false, ListMode::Online, true, false}, Case{true, false, ListMode::All, true, true},
        Case{false, true, ListMode::Offline, false, true}, Case{true, true, ListMode::Offline, false, true}}) {
    ListMode mode = from_flags(c.all, c.offline);
    EXPECT_EQ(mode, c.mode) << c.all << c.offline;
    EXPECT_EQ(shows_online(mode), c.online);
    EXPECT_EQ(shows_offline(mode), c.offline_rows);
  }
  EXPECT_EQ(mode_name(ListMode::All), "All");
}

TEST_F(ListFilterTest, ClassifiesByReadyRecordPidAndParentPid) {
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    bool online_row, offline_row;
    const char* suffix;
  };
  // dead_pid gives a pid with no live process; ListenerStandIn gives a live listener whose pid
  // belongs to perch "live-pid" alone.
  const auto dead = testing::dead_pid();
  const testing::ListenerStandIn listener("live-pid", testing::Checker::ThisProcess);
  const Case cases[] = {
      {"live-pid", [&](const fs::path& d) { perch(d, listener.pid()); }, true, false, ""},
      // A live process that got the pid of a listener killed before: not
      // the perch's listener, so the record is stale.
      {"reused-pid", [&](const fs::path& d) { perch(d, platform::current_pid()); }, false, true, " (stale->offline)"},
      {"other-perchs-listener", [&](const fs::path& d) { perch(d, listener.pid()); }, false, true,
       " (stale->offline)"},
      {"busy", [&](const fs::path& d) { perch(d, PidValue::text("BUSY")); }, true, false, ""},
      {"dead-live-parent", [&](const fs::path& d) { perch(d, dead, PerchState::Live, true, platform::current_pid()); },
       true, false, ""},
      {"dead-no-parent", [&](const fs::path& d) { perch(d, dead); }, false, true, " (stale->offline)"},
      {"dead-dead-parent", [&](const fs::path& d) { perch(d, dead, PerchState::Live, true, dead); }, false, true,
       " (stale->offline)"},
      {"no-ready", [&](const fs::path& d) { perch(d, platform::current_pid(), PerchState::Listener, false); }, false,
       true, ""},
  };
  // Each case makes its own folder named by its id under kivery.
  for (const Case& c : cases) c.make(kivery / c.id);

  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  // Rows sort by id in each list, and online_count equals the online rows here because the mode is
  // All.
  EXPECT_THAT(ids(listing.online), ElementsAre("busy", "dead-live-parent", "live-pid"));
  EXPECT_THAT(ids(listing.offline),
              ElementsAre("dead-dead-parent", "dead-no-parent", "no-ready", "other-perchs-listener", "reused-pid"));
  EXPECT_EQ(listing.online_count, 3u);
  EXPECT_EQ(listing.orphan_count, 0u);
  for (const auto& row : listing.offline) {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return row.id == k.id; });
    EXPECT_EQ(row.suffix, c.suffix) << row.id;
    EXPECT_FALSE(row.online);
    // Stale perches lose their `ready` during the listing; no-ready never had one.
    EXPECT_EQ(fs::exists(ready_file_at(row.dir)), false) << row.id;  // stale ones lost theirs
  }
  // An online perch keeps its `ready`.
  EXPECT_TRUE(fs::exists(ready_file_at(kivery / "live-pid")));
  const auto& row = listing.online.front();
  EXPECT_EQ(row.dir, kivery / "busy");
  EXPECT_EQ(row.info_dump, testing::read_file(info_file_at(kivery / "busy")));
  EXPECT_TRUE(row.online);
}

// Worker perches record pid 0 from birth: offline, but never stale, so that
// listing does not take the `ready` file the hooks go by.
TEST_F(ListFilterTest, AWorkerWithPidZeroIsOfflineAndKeepsItsReady) {
  online("self");
  const fs::path worker = perch(nested(kivery / "self", "self-w1"), 0u, PerchState::Working);
  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  EXPECT_THAT(ids(listing.online), ElementsAre("self"));
  ASSERT_THAT(ids(listing.offline), ElementsAre("self-w1"));
  // The empty suffix shows pid 0 was not taken as stale.
  EXPECT_EQ(listing.offline[0].suffix, "");
  EXPECT_TRUE(fs::exists(ready_file_at(worker)));
}

TEST_F(ListFilterTest, AFolderWithoutARecordIsAnOrphanOnlyAfterItsGrace) {
  const fs::path dir = kivery / "ghost";
  fs::create_directories(dir);
  EXPECT_EQ(collect(ListMode::All, std::nullopt, any_state).value().orphan_count, 0u);  // fresh
  age(dir, 61s);
  // At 61 seconds old the folder without a record counts as an orphan.
  EXPECT_EQ(collect(ListMode::All, std::nullopt, any_state).value().orphan_count, 1u);
  fs::last_write_time(dir, fs::file_time_type::clock::now() + 3600s);
  auto listing = collect(ListMode::Online, std::nullopt, any_state).value();
  EXPECT_EQ(listing.orphan_count, 1u);  // a future time is not fresh; Online mode counts too
  EXPECT_THAT(listing.offline, IsEmpty());
  // Counting an orphan does not remove its folder.
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(ListFilterTest, ALiveWrapperKeepsItsDazezaAndWorkersFromBeingOrphans) {
  // A grace of 0 makes even fresh folders candidates for orphans.
  set_list_orphan_grace_override(0);
  fs::create_directories(kivery / "s-psyche");
  fs::create_directories(nested(kivery / "p", "p-w1"));
  fs::create_directories(nested(kivery / "q", "q-w1"));
  wrapper_alive("s");
  wrapper_alive("p");
  // `p` and `q` have no record either; `q`'s worker has no live wrapper.
  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  // The live wrapper for p covers both the folder p and p-w1, and the one for s covers s-psyche;
  // only q and q-w1 have none.
  EXPECT_EQ(listing.orphan_count, 2u);  // q and q-w1
  EXPECT_TRUE(fs::is_directory(kivery / "s-psyche"));
}

TEST_F(ListFilterTest, ADazezaWithALiveWrapperIsOnlineWhateverItsPid) {
  const fs::path dir = kivery / "s-psyche";
  fs::create_directories(dir);
  testing::write_file(info_file_at(dir), R"({"pid":2000000000})");
  testing::write_file(ready_file_at(dir), "");
  wrapper_alive("s");

  auto listing = collect(ListMode::Online, std::nullopt, any_state).value();
  EXPECT_THAT(ids(listing.online), ElementsAre("s-psyche"));
  // With the wrapper alive, the large recorded pid does not matter and `ready` stays.
  EXPECT_TRUE(fs::exists(ready_file_at(dir)));

  // Without the wrapper the same perch is stale: its `ready` goes, it is
  // neither online nor an orphan, and only modes with offline rows show it.
  fs::remove(status_dir().value() / ".psyche-wrapper-s.pid");
  listing = collect(ListMode::Online, std::nullopt, any_state).value();
  EXPECT_THAT(listing.online, IsEmpty());
  EXPECT_THAT(listing.offline, IsEmpty());
  EXPECT_EQ(listing.online_count + listing.orphan_count, 0u);
  EXPECT_FALSE(fs::exists(ready_file_at(dir)));
  testing::write_file(ready_file_at(dir), "");
  for (ListMode mode : {ListMode::All, ListMode::Offline}) {
    listing = collect(mode, std::nullopt, any_state).value();
    ASSERT_THAT(ids(listing.offline), ElementsAre("s-psyche")) << mode_name(mode);
    EXPECT_EQ(listing.offline[0].suffix, STALE_SUFFIX);
    // Each collect removes the `ready` again, so it is written back before the next mode.
    testing::write_file(ready_file_at(dir), "");
  }
}

// A folder's name need not be an id: the listing goes by the name as the
// folder has it, for the wrapper that keeps a Dazeza online or a folder from
// being an orphan, and for the flat record the repository filter reads.
TEST_F(ListFilterTest, FolderNamesOutsideTheIdAlphabetAreTakenAsTheyAre) {
  set_list_orphan_grace_override(0);
  const fs::path dazeza = kivery / "a.b-psyche";
  fs::create_directories(dazeza);
  testing::write_file(info_file_at(dazeza), R"({"pid":2000000000})");
  testing::write_file(ready_file_at(dazeza), "");
  // The wrapper's pid file is named from the folder's own name, dots and spaces included.
  wrapper_alive("a.b");
  fs::create_directories(kivery / "x y-psyche");  // no record, but a live wrapper
  wrapper_alive("x y");
  fs::create_directories(kivery / "gone.-psyche");  // no record, no wrapper
  const fs::path cafe = kivery / "caf\xc3\xa9";
  auto info = InfoJson::create("cafe", "listen", 0, "sess", PerchState::Live, std::nullopt, std::nullopt);
  info.pid = PidValue::text("BUSY");
  info.project_history.push_back({"webshop", "main", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  testing::write_file(info_file_at(cafe), info.to_json());
  testing::write_file(ready_file_at(cafe), "");

  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  EXPECT_THAT(ids(listing.online), ElementsAre("a.b-psyche", "caf\xc3\xa9"));
  EXPECT_THAT(listing.offline, IsEmpty());
  // gone.-psyche has neither a record nor a wrapper.
  EXPECT_EQ(listing.orphan_count, 1u);  // gone.-psyche
  EXPECT_TRUE(fs::exists(ready_file_at(dazeza)));
  EXPECT_EQ(classify_perch(dazeza, "a.b-psyche"), PerchClass::Online);

  // Only the folder whose record's project history names webshop is listed.
  auto here = collect(ListMode::Online, std::vector<std::string>{"webshop"}, any_state).value();
  EXPECT_THAT(ids(here.online), ElementsAre("caf\xc3\xa9"));
}

TEST_F(ListFilterTest, AReadyFolderWithoutARecordGetsOnlyTheOrphanCheck) {
  set_list_orphan_grace_override(0);
  const fs::path dir = kivery / "bare";
  // write_file creates the folder along with its `ready` file.
  testing::write_file(ready_file_at(dir), "");
  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  // With no record the folder is neither online nor offline, only counted as an orphan, and its
  // `ready` is kept.
  EXPECT_THAT(listing.online, IsEmpty());
  EXPECT_THAT(listing.offline, IsEmpty());
  EXPECT_EQ(listing.orphan_count, 1u);
  EXPECT_TRUE(fs::exists(ready_file_at(dir)));
}

TEST_F(ListFilterTest, ARejectedStateIsLeftAloneEntirely) {
  set_list_orphan_grace_override(0);
  perch(kivery / "worker", testing::dead_pid(), PerchState::Working);
  online("self");
  // The predicate rejects Working perches. The dead worker is neither listed nor counted, not an
  // orphan, and keeps its `ready`.
  auto listing = collect(ListMode::All, std::nullopt, [](PerchState s) { return s != PerchState::Working; }).value();
  EXPECT_THAT(ids(listing.online), ElementsAre("self"));
  EXPECT_THAT(listing.offline, IsEmpty());
  EXPECT_EQ(listing.online_count, 1u);
  EXPECT_EQ(listing.orphan_count, 0u);
  EXPECT_TRUE(fs::exists(ready_file_at(kivery / "worker")));
}

TEST_F(ListFilterTest, CountsDoNotDependOnWhatTheModeShows) {
  set_list_orphan_grace_override(0);
  online("a");
  online("b");
  fs::create_directories(kivery / "ghost");
  auto offline = collect(ListMode::Offline, std::nullopt, any_state).value();
  EXPECT_THAT(offline.online, IsEmpty());
  // Offline mode lists no online rows but still counts them.
  EXPECT_EQ(offline.online_count, 2u);
  auto online_only = collect(ListMode::Online, std::nullopt, any_state).value();
  EXPECT_THAT(online_only.offline, IsEmpty());
  // Online mode lists no orphans but still counts them.
  EXPECT_EQ(online_only.orphan_count, 1u);
}

TEST_F(ListFilterTest, TheRepositoryFilterReadsTheFlatRecordsProjectHistory) {
  auto with_history = [&](const fs::path& dir, const char* project) {
    auto info = InfoJson::create(dir.filename().string(), "listen", 0, "sess", PerchState::Live, std::nullopt,
                                 std::nullopt);
    info.pid = PidValue::text("BUSY");
    info.project_history.push_back({project, "main", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
    testing::write_file(info_file_at(dir), info.to_json());
    testing::write_file(ready_file_at(dir), "");
  };
  with_history(kivery / "shop-agent", "webshop");
  with_history(kivery / "other", "elsewhere");
  // The nested shop-agent-psyche has a webshop history in its own record, yet the filter leaves it
  // out. That agrees with the comment above FolderNamesOutsideTheIdAlphabet: the filter goes by
  // the flat record for a row's id, and kivery has no shop-agent-psyche folder.
  with_history(nested(kivery / "shop-agent", "shop-agent-psyche"), "webshop");

  // An empty project list filters nothing.
  auto all = collect(ListMode::Online, std::vector<std::string>{}, any_state).value();
  EXPECT_THAT(ids(all.online), ElementsAre("other", "shop-agent", "shop-agent-psyche"));
  auto here = collect(ListMode::Online, std::vector<std::string>{"nope", "webshop"}, any_state).value();
  EXPECT_THAT(ids(here.online), ElementsAre("shop-agent"));
  // The filter narrows rows only; online_count still covers all three perches.
  EXPECT_EQ(here.online_count, 3u);
}

TEST_F(ListFilterTest, FoldersSortByTheirOwnNameWhateverTheirParent) {
  for (const char* id : {"p2", "p1-x", "p1", "p1-a"}) online(id);
  online_nested("p1", "p1-w1");
  online_nested("p1", "p1-psyche");
  online_nested("p2", "p1");  // the same name as a top-level folder
  auto listing = collect(ListMode::Online, std::nullopt, any_state).value();
  // Sorted by folder name alone. The two "p1" rows tie, and the top-level one comes first, as the
  // dir checks show.
  EXPECT_THAT(ids(listing.online), ElementsAre("p1", "p1", "p1-a", "p1-psyche", "p1-w1", "p1-x", "p2"));
  EXPECT_EQ(listing.online[0].dir, kivery / "p1");
  EXPECT_EQ(listing.online[1].dir, nested(kivery / "p2", "p1"));
}

TEST_F(ListFilterTest, ATopLevelFolderComesBeforeNestedOnesOfItsNameWhereverTheyAreFound) {
  // Twelve nested folders of one name under different parents, so they are found in varying order
  // around the top-level "same".
  for (int i = 0; i < 12; ++i) online_nested("q" + std::to_string(i), "same");
  online("same");
  online("samf");
  auto listing = collect(ListMode::Online, std::nullopt, any_state).value();
  ASSERT_EQ(listing.online.size(), 14u);
  EXPECT_EQ(listing.online[0].dir, kivery / "same");
  for (std::size_t i = 1; i <= 12; ++i) EXPECT_TRUE(is_nested_perch(listing.online[i].dir)) << i;
  EXPECT_EQ(listing.online[13].dir, kivery / "samf");
}

// The pending count reads the listed folder's own spool and creates nothing:
// no spool file, and no folder inferred from the id (a flat "p1-psyche" would
// otherwise make kivery/p1/nested/p1-psyche, which then counts as an orphan).
TEST_F(ListFilterTest, PendingIsCountedFromTheRowsOwnFolderCreatingNothing) {
  set_list_orphan_grace_override(0);
  const fs::path flat_psyche = online("p1-psyche");
  const fs::path flat_worker = online("p1-w3");
  const fs::path with_mail = online("mail");
  ASSERT_TRUE(spool_message_at(with_mail, "x", "one"));
  ASSERT_TRUE(spool_message_at(with_mail, "x", "two"));
  // A deferred message counts toward pending too, making 3.
  ASSERT_TRUE(spool_message_deferred_at(with_mail, "", "three"));

  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  ASSERT_THAT(ids(listing.online), ElementsAre("mail", "p1-psyche", "p1-w3"));
  EXPECT_EQ(listing.online[0].pending, 3u);
  EXPECT_EQ(listing.online[1].pending, 0u);
  EXPECT_FALSE(fs::exists(kivery / "p1"));
  EXPECT_FALSE(fs::exists(flat_psyche / SPOOL_FILE_NAME));
  EXPECT_FALSE(fs::exists(flat_worker / SPOOL_FILE_NAME));
  // Since no folder was made from an id, a second listing finds no orphan.
  EXPECT_EQ(collect(ListMode::All, std::nullopt, any_state).value().orphan_count, 0u);
  // A listing that shows no counts leaves the spools unopened.
  EXPECT_EQ(collect(ListMode::All, std::nullopt, any_state, PendingCounts::Skipped).value().online[0].pending, 0u);
}

// A long listing keeps every row in folder order with its own folder's
// count.
TEST_F(ListFilterTest, ALongListingKeepsOrderAndEachRowsOwnCount) {
  constexpr int PERCHES = 120;
  std::vector<std::string> expected;
  for (int i = 0; i < PERCHES; ++i) {
    const std::string id = "p" + std::to_string(1000 + i);
    // Every third perch (i divisible by 3) has no `ready`, so it is offline. That makes 40 of 120
    // offline and 80 online, as checked below.
    const fs::path dir = i % 3 == 0 ? perch(kivery / id, PidValue::text("BUSY"), PerchState::Listener, false)
                                     : online(id);
    // Perch i gets i % 4 spooled messages, for example p1007 gets 3.
    for (int k = 0; k < i % 4; ++k) ASSERT_TRUE(spool_message_at(dir, "x", "m" + std::to_string(k)));
    expected.push_back(id);
  }
  auto listing = collect(ListMode::All, std::nullopt, any_state).value();
  std::vector<std::string> got = ids(listing.online);
  for (const auto& row : listing.offline) got.push_back(row.id);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(listing.online_count, static_cast<std::size_t>(PERCHES - PERCHES / 3));
  for (const auto* rows : {&listing.online, &listing.offline}) {
    EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(),
                               [](const ListedPerch& a, const ListedPerch& b) { return a.id < b.id; }));
    for (const ListedPerch& row : *rows) {
      const int i = std::stoi(row.id.substr(1)) - 1000;
      EXPECT_EQ(row.pending, static_cast<std::uint64_t>(i % 4)) << row.id;
    }
  }
}

// A streamed listing hands over, row by row, what the collected one holds,
// in the order group_by_parent arranges its online rows followed by its
// offline ones: for a table of homes, in each mode, counts taken or not.
TEST_F(ListFilterTest, StreamedRowsAreTheCollectedOnesInTheirGroups) {
  const auto offline = [&](const fs::path& dir, PerchState state = PerchState::Listener) {
    // A BUSY pid without a `ready` file, so the row is offline and not stale.
    perch(dir, PidValue::text("BUSY"), state, /*ready=*/false);
  };
  struct Home {
    const char* name;
    std::function<void()> make;
  };
  const Home homes[] = {
      {"empty", [] {}},
      {"selves with their nested perches, sorted across folders",
       [&] {
         for (const char* id : {"p2", "p1-x", "p1", "p1-a"}) online(id);
         online_nested("p1", "p1-w1");
         online_nested("p1", "p1-psyche");
         offline(nested(kivery / "p1", "p1-w2"), PerchState::Working);
         online_nested("p2", "p2-psyche");
       }},
      {"an offline parent with online children, and a parent without a row",
       [&] {
         offline(kivery / "off");
         online_nested("off", "off-psyche");
         offline(nested(kivery / "off", "off-w1"), PerchState::Working);
         fs::create_directories(kivery / "g");
         online_nested("g", "g-psyche");
         offline(nested(kivery / "g", "g-w3"), PerchState::Working);
       }},
      {"a top-level folder and a nested one of the same name",
       [&] {
         online("x");
         online("y");
         online_nested("y", "x");
         offline(nested(kivery / "y", "a"));
       }},
      {"names that are not UTF-8, one read as another's id",
       [&] {
         online(std::string("a\xef\xbf\xbd"));
         online_nested(std::string("a\xef\xbf\xbd"), "c1");
         online(std::string("a\xff"));
         online_nested(std::string("a\xff"), "c2");
         online_nested(std::string("b\xfe"), "c3");
       }},
      {"records that do not read, and folders without one",
       [&] {
         online("ok");
         fs::create_directories(kivery / "bare");
         testing::write_file(kivery / "bare" / "ready", "");
         fs::create_directories(kivery / "text");
         testing::write_file(kivery / "text" / "ready", "");
         testing::write_file(kivery / "text" / "info.json", "  not a record\n");
         fs::create_directories(kivery / "junk");
         testing::write_file(kivery / "junk" / "ready", "");
         testing::write_file(kivery / "junk" / "info.json", std::string("{\"pid\":\"\xff\"}"));
       }},
  };
  for (const Home& home_case : homes) {
    // Each home starts from an empty kivery.
    fs::remove_all(kivery);
    fs::create_directories(kivery);
    home_case.make();
    for (const ListMode mode : {ListMode::Online, ListMode::All, ListMode::Offline}) {
      for (const PendingCounts pending : {PendingCounts::Skipped, PendingCounts::Counted}) {
        const std::string where = std::string(home_case.name) + " / " + std::string(mode_name(mode)) +
                                  (pending == PendingCounts::Counted ? " / counted" : "");
        auto collected = collect(mode, std::nullopt, any_state, pending).value();
        std::vector<ListedPerch> rows = std::move(collected.online);
        for (auto& row : collected.offline) rows.push_back(std::move(row));
        // The expected order is group_by_parent over the collected online rows followed by the
        // offline ones: each group's perch, then its children, then the orphans.
        const GroupedPerches grouped = group_by_parent(std::move(rows));
        std::vector<std::pair<const ListedPerch*, RowPlace>> expected;
        for (const auto& group : grouped.groups) {
          expected.emplace_back(&group.perch, RowPlace::Group);
          for (const auto& child : group.children) expected.emplace_back(&child, RowPlace::Child);
        }
        for (const auto& orphan : grouped.orphans) expected.emplace_back(&orphan, RowPlace::Orphan);

        std::size_t at = 0;
        auto counts = stream(mode, std::nullopt, any_state, pending, [&](const StreamedRow& row) {
          // An ASSERT inside the callback returns only from the lambda, so the count check after
          // stream also catches surplus rows.
          ASSERT_LT(at, expected.size()) << where;
          const auto& [want, place] = expected[at++];
          EXPECT_EQ(row.id, want->id) << where;
          EXPECT_EQ(row.place, place) << where << " " << want->id;
          EXPECT_EQ(row.state, want->state) << where << " " << want->id;
          EXPECT_EQ(row.suffix, want->suffix) << where << " " << want->id;
          EXPECT_EQ(row.online, want->online) << where << " " << want->id;
          EXPECT_EQ(row.parent_id, want->parent_id) << where << " " << want->id;
          // The record text and the pending count are only compared when counts are taken.
          if (pending == PendingCounts::Counted) {
            EXPECT_EQ(row.info_dump, want->info_dump) << where << " " << want->id;
            EXPECT_EQ(row.pending, want->pending) << where << " " << want->id;
          }
        }).value();
        EXPECT_EQ(at, expected.size()) << where;
        EXPECT_EQ(counts.online_count, collected.online_count) << where;
        EXPECT_EQ(counts.orphan_count, collected.orphan_count) << where;
      }
    }
  }
}

TEST(GroupByParentTest, PlacesNestedRowsUnderTheirParentFolder) {
  const fs::path k = "/k";
  // Rows for group_by_parent need only an id and a folder; children also carry nested and
  // parent_id.
  auto top = [&](const char* id) { return ListedPerch{.id = id, .dir = k / id}; };
  auto child = [&](const char* parent, const char* id) {
    return ListedPerch{.id = id, .dir = k / parent / "nested" / id, .nested = true, .parent_id = parent};
  };
  auto summary = [](const GroupedPerches& g) {
    std::vector<std::string> out;
    for (const auto& group : g.groups) {
      std::string line = group.perch.id + ":";
      for (const auto& c : group.children) line += " " + c.id;
      out.push_back(line);
    }
    for (const auto& o : g.orphans) out.push_back("orphan " + o.id);
    return out;
  };

  EXPECT_THAT(summary(group_by_parent({})), IsEmpty());
  EXPECT_THAT(summary(group_by_parent({top("p1"), child("p1", "p1-psyche"), child("p1", "p1-w1")})),
              ElementsAre("p1: p1-psyche p1-w1"));
  EXPECT_THAT(summary(group_by_parent({top("p1"), child("p1", "p1-psyche"), child("p1", "p1-w1"), child("p1", "p1-w2"),
                                       top("p2"), child("p2", "p2-psyche")})),
              ElementsAre("p1: p1-psyche p1-w1 p1-w2", "p2: p2-psyche"));
  // A nested row whose parent folder has no row of its own ends up among the orphans.
  EXPECT_THAT(summary(group_by_parent({top("p1"), child("g", "g-psyche")})), ElementsAre("p1:", "orphan g-psyche"));
  // Placed by the folder, not by the id.
  EXPECT_THAT(summary(group_by_parent({top("p1"), top("p2"), child("p2", "p1-w1")})), ElementsAre("p1:", "p2: p1-w1"));
}

TEST(NestedPathTest, ReadsTheParentAndGrandparentFolderNames) {
  // A path is nested when its parent folder is named "nested".
  EXPECT_TRUE(is_nested_perch("k/p1/nested/p1-psyche"));
  EXPECT_FALSE(is_nested_perch("k/p1"));
  EXPECT_FALSE(is_nested_perch("k/p1/other/x"));
  EXPECT_FALSE(is_nested_perch("x"));
  EXPECT_EQ(nested_parent_id("k/p1/nested/p1-psyche"), "p1");
  // The parent id is the grandparent folder's name, whatever the parent is named; it is empty when
  // there is no grandparent or the name is not valid UTF-8.
  EXPECT_EQ(nested_parent_id("k/p1/other/x"), "p1");
  EXPECT_EQ(nested_parent_id("nested/x"), std::nullopt);
  EXPECT_EQ(nested_parent_id("x"), std::nullopt);
  EXPECT_EQ(nested_parent_id(std::string("k/\xff/nested/x")), std::nullopt);
}

TEST(NestedPathTest, RootsRepeatedAndTrailingSeparatorsCountAsTheFolderNamesDo) {
  struct Row {
    const char* path;
    bool nested;
    std::optional<std::string> parent;
  };
  const Row rows[] = {
      {"/nested/x", true, std::nullopt},  // the root has no name
      {"/k/p/nested/c", true, "p"},
      {"//nested/x", true, std::nullopt},
      {"a//nested//x", true, "a"},
      {"k/p1/nested/x/", false, "nested"},  // the last name is the empty one after the separator
      {"nested/", true, std::nullopt},
      {"/", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_nested_perch(row.path), row.nested) << row.path;
    EXPECT_EQ(nested_parent_id(row.path), row.parent) << row.path;
  }
}

}  // namespace
}  // namespace kiv::list_filter
