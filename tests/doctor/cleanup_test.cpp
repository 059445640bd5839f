// `cleanup-session` through the real binary in a temporary home.
#include "doctor/cleanup.hpp"

#include <gmock/gmock.h>

#include "hooks/session_cache.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/transport_support.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// env is declared before kivery and cache because members initialize in declaration order, so the
// home is already active when those two paths are resolved.
class CleanupTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();
  fs::path cache = session_cache_path().value();

  // Every test starts with a session cache entry, so each can check that cleanup removes the cache
  // whatever else it does.
  void SetUp() override { write_file(cache, "S-1\tada\n"); }

  // By default the perch belongs to session S-1 and its pid is the text BUSY rather than a number.
  fs::path perch(const fs::path& dir, PerchState state, std::string session = "S-1",
                 PidValue pid = PidValue::text("BUSY")) {
    return testing::write_perch(dir, {.pid = pid, .state = state, .session_id = std::move(session)});
  }
  // Prepends the subcommand name to args.
  testing::RunResult cleanup(std::vector<std::string> args = {}, platform::EnvList extra = {}) {
    args.insert(args.begin(), "cleanup-session");
    // The home's runs leave out KIV_SESSION_ID unless `extra` sets it.
    return home.run(args, {.env = extra});
  }
  // A perch counts as ready while its ready marker exists; cleanup takes a perch down by removing
  // that marker.
  static bool ready(const fs::path& dir) { return fs::exists(ready_file_at(dir)); }
};

// Within session S-1: Live ada loses ready but keeps its record; the Dazeza psyche keeps both; the
// nested Working worker loses its whole folder; a top-level Working perch is treated like a live
// one; an unknown state loses ready; a record with no kiv_id keeps ready; another session's perch
// is untouched.
TEST_F(CleanupTest, EachStateIsTreatedAsItsPerchNeeds) {
  const fs::path ada = perch(kivery / "ada", PerchState::Live);
  const fs::path psyche = perch(kivery / "ada" / "nested" / "ada-psyche", PerchState::Dazeza);
  const fs::path worker = perch(kivery / "ada" / "nested" / "ada-w1", PerchState::Working);
  const fs::path stray = perch(kivery / "stray", PerchState::Working);  // working, but no worker's place
  write_file(kivery / "odd" / "info.json", R"({"kiv_id":"odd","session_id":"S-1","state":"bogus"})");
  write_file(kivery / "odd" / "ready", "");
  write_file(kivery / "pretty" / "info.json", "{\"session_id\": \"S-1\", \"state\": \"working\"}");
  write_file(kivery / "pretty" / "ready", "");
  const fs::path other = perch(kivery / "bo", PerchState::Listener, "S-2");

  auto r = cleanup({"S-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(ready(ada));
  EXPECT_TRUE(fs::exists(info_file_at(ada)));
  EXPECT_TRUE(ready(psyche));
  EXPECT_TRUE(fs::exists(info_file_at(psyche)));
  EXPECT_FALSE(fs::exists(worker));
  EXPECT_FALSE(ready(stray));
  EXPECT_TRUE(fs::exists(info_file_at(stray)));
  EXPECT_FALSE(fs::exists(kivery / "odd" / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "odd" / "info.json"));
  EXPECT_TRUE(fs::exists(kivery / "pretty" / "ready"));
  EXPECT_TRUE(ready(other));
  EXPECT_FALSE(fs::exists(cache));
  for (const char* id : {"ada", "ada-w1", "stray", "odd"})
    EXPECT_EQ(testing::count_of(r.err, std::string("CLEANED:") + id + " (session cleanup)"), 1u) << id;
  // Four CLEANED lines in all: the psyche and the record without a kiv_id are never reported.
  EXPECT_EQ(testing::count_of(r.err, "CLEANED:"), 4u) << r.err;
}

// An id that matches no perch (S-3) and no id at all behave alike: only the cache goes, and even a
// perch with an empty session id is not matched.
TEST_F(CleanupTest, AnotherSessionsPerchesAndNoIdAtAllTouchNothingButTheCache) {
  const fs::path psyche = perch(kivery / "ada" / "nested" / "ada-psyche", PerchState::Dazeza, "S-1");
  const fs::path bo = perch(kivery / "bo", PerchState::Listener, "S-2");
  const fs::path empty = perch(kivery / "cy", PerchState::Listener, "");
  for (const auto& args : {std::vector<std::string>{"S-3"}, std::vector<std::string>{}}) {
    write_file(cache, "x");
    auto r = cleanup(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(ready(psyche));
    EXPECT_TRUE(ready(bo));
    EXPECT_TRUE(ready(empty));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(testing::count_of(r.err, "CLEANED:"), 0u);
  }
}

TEST_F(CleanupTest, AnEmptySessionIdMatchesNoPerch) {
  const fs::path empty = perch(kivery / "cy", PerchState::Working, "");
  const fs::path worker = perch(kivery / "cy" / "nested" / "cy-w1", PerchState::Working, "");
  // The empty id is passed once as the argument and once through KIV_SESSION_ID.
  for (const auto& [args, env] : {std::pair{std::vector<std::string>{""}, platform::EnvList{}},
                                  std::pair{std::vector<std::string>{}, platform::EnvList{{"KIV_SESSION_ID", ""}}}}) {
    write_file(cache, "x");
    auto r = cleanup(args, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("empty session id; no perch matched"));
    EXPECT_TRUE(ready(empty));
    EXPECT_TRUE(fs::exists(worker));
    EXPECT_FALSE(fs::exists(cache));
  }
}

TEST_F(CleanupTest, TheSessionIdComesFromTheEnvironmentWhenNotGiven) {
  const fs::path ada = perch(kivery / "ada", PerchState::Live, "S-9");
  EXPECT_EQ(cleanup({}, {{"KIV_SESSION_ID", "S-9"}}).exit_code, 0);
  EXPECT_FALSE(ready(ada));
}

// A Live perch's pid is signalled only when that process started before its record was last
// written, which guards against a pid given to a new process.
TEST_F(CleanupTest, OnlyAProcessOlderThanItsRecordIsAskedToEnd) {
  // Both live until the test lets them go: one that ended by itself would
  // pass for one that was asked to end, or hide one that was.
  const auto older = testing::idle_process();
  // The record for this pid is written only once the start time can be read, so the process's
  // start comes before the record.
  ASSERT_TRUE(testing::wait_until([&] { return platform::process_start_time(older->pid()).has_value(); }));
  perch(kivery / "ada", PerchState::Live, "S-1", older->pid());
  const auto younger = testing::idle_process();
  // Its record was last written an hour before it started: the pid is the
  // ended listener's, given to another process since.
  const fs::path bo = perch(kivery / "bo", PerchState::Live, "S-1", younger->pid());
  fs::last_write_time(info_file_at(bo), fs::file_time_type::clock::now() - 3600s);
  // Pids that name no single process, pid 1, the caller and its caller.
  std::vector<std::uint32_t> never{0, 1, 4294967295u, 2147483648u, platform::current_pid(),
                                   platform::read_process(platform::current_pid())->parent};
  // Each of these pids gets its own perch, p0, p1 and so on, so each is judged on its own.
  for (std::size_t i = 0; i < never.size(); ++i)
    perch(kivery / ("p" + std::to_string(i)), PerchState::Listener, "S-1", never[i]);

  auto r = cleanup({"S-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // -1 stands for the older process having been ended by the cleanup run.
  EXPECT_EQ(older->wait(), -1);
  // The younger process must still be running after 300ms.
  EXPECT_FALSE(younger->wait(300ms)) << "a younger process was signalled";
  // The perch with the reused pid still loses ready, even though its process is spared.
  EXPECT_FALSE(ready(kivery / "bo"));
  for (std::size_t i = 0; i < never.size(); ++i) EXPECT_FALSE(ready(kivery / ("p" + std::to_string(i))));
}

// The worker folder is removed, but its spool with a pending message is first moved into the
// home's quarantine folder, under a name ending in the worker id.
TEST_F(CleanupTest, AWorkerFolderGoesButItsWaitingMessagesAreKept) {
  const fs::path worker = perch(kivery / "ada" / "nested" / "ada-w2", PerchState::Working);
  ASSERT_TRUE(spool_message_at(worker, "bob", "still to read").ok());
  EXPECT_EQ(cleanup({"S-1"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(worker));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home.home() / "quarantine")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0].filename().string(), ::testing::EndsWith("-ada-w2"));
  // pending_rows lists each pending message as sender|body.
  EXPECT_THAT(testing::pending_rows(kept[0]), ElementsAre("bob|still to read"));
}

}  // namespace
}  // namespace kiv
