/*
 * Tests perch enumeration, the removal checks for perch folders, and the sweep of a Self's own
 * offline workers, all against a throwaway kiv home. The fixture lays perch folders down as an
 * info.json record plus an optional ready marker, then checks which ids come back or which folders
 * survive. Grace overrides are process-wide, so each test sets them as it needs and TearDown
 * resets the one for removal.
 */
#include "registry/perch_enum.hpp"

#include <algorithm>
#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class PerchEnumTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  // Declared after home so it is built from the activated home and destroyed first, restoring the
  // environment before the home goes away.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();

  // The pid is spliced in unquoted, so it lands in the record as a JSON number.
  static std::string record(const std::string& id, const std::string& pid) {
    return R"({"kiv_id":")" + id + R"(","started":"t","mode":"listen","pid":)" + pid +
           R"(,"session_id":"s","state":"listener"})";
  }
  // The folder's last path component becomes the record's kiv_id, so "ada/nested/ada-w1" records
  // the id "ada-w1".
  fs::path perch(const fs::path& rel, const std::string& pid = "1", bool ready = true) {
    fs::path folder = kivery_dir().value() / rel;
    write_file(folder / "info.json", record(folder.filename().string(), pid));
    if (ready) write_file(folder / "ready", "");
    return folder;
  }
  // Sorted so comparisons do not depend on the order enumeration returns entries in.
  static std::vector<std::string> ids(const std::vector<PerchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string self_pid() const { return std::to_string(platform::current_pid()); }
  // Resets the removal grace so an override set by one test cannot leak into the next.
  void TearDown() override { set_orphan_grace_override(std::nullopt); }
};

TEST_F(PerchEnumTest, ListsFlatAndNestedWithNestedWinning) {
  perch("ada");
  perch("mira");
  EXPECT_EQ(ids(enumerate_perches().value()), (std::vector<std::string>{"ada", "mira"}));
  perch("ada/nested/ada-w1");
  perch("ada-psyche");
  // ada-psyche now exists both flat and nested; the checks below expect it once, with the nested
  // path.
  perch("ada/nested/ada-psyche");
  // Neither an unparsable record nor a plain file at the top level may produce an entry.
  write_file(kivery_dir().value() / "broken" / "info.json", "{not valid json");
  write_file(kivery_dir().value() / ".registry", "not a folder");
  perch("orphan-parent/nested/orphan-parent-w2");  // a Self without a record
  auto entries = enumerate_perches().value();
  // orphan-parent has no record of its own, yet its nested worker is still listed.
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"ada", "ada-psyche", "ada-w1", "mira", "orphan-parent-w2"}));
  for (const auto& e : entries) {
    bool nested = e.path.parent_path().filename() == "nested";
    EXPECT_EQ(nested, e.id == "ada-psyche" || e.id == "ada-w1" || e.id == "orphan-parent-w2") << e.id;
  }
}

TEST_F(PerchEnumTest, SafeToRemove) {
  fs::path with_record = kivery_dir().value() / "r";
  write_file(with_record / "info.json", "{}");
  EXPECT_TRUE(safe_to_remove(with_record));
  fs::path fresh = kivery_dir().value() / "fresh";
  fs::create_directories(fresh);
  // With no record, a fresh folder is kept while inside the grace and removable once the grace is
  // zero.
  set_orphan_grace_override(60);
  EXPECT_FALSE(safe_to_remove(fresh));
  set_orphan_grace_override(0);
  EXPECT_TRUE(safe_to_remove(fresh));
  set_orphan_grace_override(std::nullopt);
  // Clearing the override falls back to a default of 30 seconds.
  EXPECT_EQ(orphan_grace_secs(), 30u);
  // A path that does not exist counts as removable.
  EXPECT_TRUE(safe_to_remove(kivery_dir().value() / "missing"));
  // A modification time an hour in the future still counts as removable under the default grace.
  fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(safe_to_remove(fresh));
  // Listing has its own grace, 60 seconds by default, overridden separately.
  EXPECT_EQ(list_orphan_grace_secs(), 60u);
  set_list_orphan_grace_override(5);
  EXPECT_EQ(list_orphan_grace_secs(), 5u);
  set_list_orphan_grace_override(std::nullopt);
}

TEST_F(PerchEnumTest, SweepRemovesOnlyOwnOfflineWorkers) {
  // The folder being created stays within its grace however slow the steps
  // before the sweeps are.
  set_orphan_grace_override(24 * 3600);
  const testing::ListenerStandIn worker("ada-w2", testing::Checker::ThisProcess);
  perch("ada", self_pid());
  // The sweep treats this pid as offline, so this worker is removed.
  perch("ada/nested/ada-w1", "4294967295");
  perch("ada/nested/ada-w2", std::to_string(worker.pid()));
  // Its pid went to another process: offline.
  perch("ada/nested/ada-w5", self_pid());
  perch("ada/nested/ada-psyche", "4294967295");
  // A flat worker whose inferred parent is ada is also swept, ready marker or not.
  perch("ada-w7", "1", /*ready=*/false);  // legacy flat
  perch("mira/nested/mira-w1", "0");
  perch("ada-wolf", self_pid());
  perch("ada-wolf/nested/ada-wolf-w1", "0");
  perch("ada-wolf-w3", "0", /*ready=*/false);  // another Self's legacy flat worker
  fs::create_directories(kivery_dir().value() / "ada" / "nested" / "ada-w9");  // being created: no record yet
  // Offline workers of other Selves whose folders sit nested under ada: their
  // names start with "ada-w", yet their inferred parent is not ada.
  perch("ada/nested/ada-wolf-w1", "0");
  // "ada-w3-w4" classifies as a worker whose inferred parent is "ada-w3", not ada, so it is kept.
  perch("ada/nested/ada-w3-w4", "0", /*ready=*/false);

  // Exactly ada-w1, ada-w5 and ada-w7 go; the kept list below covers every other case.
  EXPECT_EQ(sweep_own_orphaned_workers(testing::agent_id("ada")).value(), 3u);
  EXPECT_FALSE(fs::exists(kivery_dir().value() / "ada/nested/ada-w1"));
  EXPECT_FALSE(fs::exists(kivery_dir().value() / "ada/nested/ada-w5"));
  EXPECT_FALSE(fs::exists(kivery_dir().value() / "ada-w7"));
  for (const char* kept : {"ada/nested/ada-w2", "ada/nested/ada-psyche", "mira/nested/mira-w1",
                           "ada-wolf/nested/ada-wolf-w1", "ada-wolf-w3", "ada/nested/ada-w9",
                           "ada/nested/ada-wolf-w1", "ada/nested/ada-w3-w4"})
    EXPECT_TRUE(fs::exists(kivery_dir().value() / kept)) << kept;
  // A second sweep finds nothing left to remove.
  EXPECT_EQ(sweep_own_orphaned_workers(testing::agent_id("ada")).value(), 0u);
}

}  // namespace
}  // namespace kiv
