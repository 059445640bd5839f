// The message road under load and crashes, through the real binary: several
// `kiv send` processes deliver numbered messages to one perch while its
// listener (`kiv poll <id> listen`) is killed with SIGKILL and started again
// at random moments. Afterwards every message whose send exited 0 has been
// printed by some listener run or still waits in the spool, and both
// databases pass SQLite's integrity check. While a listener runs, its
// registration stays in place, so senders keep reaching it directly.
//
// Duplicates: delivery is at least once. A listener prints a message first
// and only then marks its spool row delivered (the rows of one pass
// together), so a listener killed between the two has printed messages that
// the spool still holds, and a later run prints them again. That window
// spans at most one pass: only the last DRAIN_CHUNK_ROWS lines a killed run
// printed may come again. Every other line is printed once.
#include <atomic>
#include <gmock/gmock.h>
#include <map>
#include <random>
#include <thread>

#include "platform/env.hpp"
#include "registry/home.hpp"
#include "reliability/reliability_support.hpp"
#include "support/harness.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/receiver.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::SLOWDOWN;

constexpr const char* PERCH = "crash";
constexpr int SENDERS = 6;
constexpr int MESSAGES_PER_SENDER = 100 / SLOWDOWN;
// Runs killed at least, even when the senders finish early.
constexpr int MIN_KILLS = 40;

struct Sent {
  std::string from;
  std::string body;
  int exit_code = -1;
  std::string err;
};

struct ListenerRun {
  std::vector<std::string> lines;
  bool killed = false;
  std::string err;
};

std::uint64_t choose_seed() {
  if (auto given = platform::get_env("KIV_CRASH_SEED")) return std::stoull(*given);
  return std::random_device{}();
}

bool sanitizer_spoke(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

TEST(CrashLoadTest, ListenerKilledAtRandomLosesNoSentMessage) {
  const std::uint64_t seed = choose_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KIV_CRASH_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937_64 rng(seed);

  testing::KivHome home;
  auto env = home.activate();
  const fs::path kivery = kivery_dir().value();
  const fs::path perch = kivery / PERCH;

  // Senders: each a thread that runs `kiv send` processes one after another.
  std::vector<std::vector<Sent>> sent(SENDERS);
  std::atomic<int> senders_running{SENDERS};
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      const std::string from = "sender" + std::to_string(s);
      for (int i = 0; i < MESSAGES_PER_SENDER; ++i) {
        Sent one{from, "message " + std::to_string(s) + "." + std::to_string(i), -1, {}};
        auto run = home.run({"send", PERCH, from}, {.stdin_data = one.body, .timeout = 60s});
        one.exit_code = run.exit_code;
        one.err = run.err;
        sent[s].push_back(std::move(one));
      }
      --senders_running;
    });
  }

  // The listener: started, left alone for a random while, killed; again.
  std::vector<ListenerRun> runs;
  // Half the runs die young, often while their first pass prints the
  // messages that waited for them; the others live long enough to take
  // frames as well.
  std::uniform_int_distribution<int> short_life_ms(0, 15 * SLOWDOWN), long_life_ms(0, 100 * SLOWDOWN);
  std::bernoulli_distribution dies_young(0.5);
  const auto test_deadline = std::chrono::steady_clock::now() + 120s;
  int kills = 0;
  while ((senders_running > 0 || kills < MIN_KILLS) && std::chrono::steady_clock::now() < test_deadline) {
    BackgroundProcess listener(home.spec({"poll", PERCH, "listen", "--timeout", "20"}));
    ListenerRun run;
    const auto life = std::chrono::milliseconds(dies_young(rng) ? short_life_ms(rng) : long_life_ms(rng));
    // While it lives, its registration stays: senders that found the row of
    // the run killed before must not remove the row of this one.
    bool registered = false;
    for (const auto until = std::chrono::steady_clock::now() + life; std::chrono::steady_clock::now() < until;) {
      for (auto& line : testing::lines_until_exit(listener, 5ms)) run.lines.push_back(std::move(line));
      const bool now_registered = lookup_pid(PERCH, kivery) == listener.pid();
      EXPECT_FALSE(registered && !now_registered) << "the row of listener run " << runs.size() << " was removed";
      registered = now_registered;
    }
    listener.send_kill();
    EXPECT_TRUE(listener.wait()) << "a killed listener did not end";
    for (auto& line : testing::lines_until_exit(listener, 1s)) run.lines.push_back(std::move(line));
    run.killed = true;
    run.err = listener.err();
    runs.push_back(std::move(run));
    ++kills;
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(senders_running, 0) << "the senders did not finish in time";

  // A last run that is left to take everything that waits, then stopped.
  {
    BackgroundProcess listener(home.spec({"poll", PERCH, "listen", "--timeout", "20"}));
    ListenerRun run;
    // Registered, it has also set up its handling of the stop request.
    EXPECT_TRUE(testing::wait_until([&] { return lookup_pid(PERCH, kivery) == listener.pid(); }, 20s * SLOWDOWN));
    const bool drained = testing::wait_until(
        [&] {
          for (auto& line : testing::lines_until_exit(listener, 20ms)) run.lines.push_back(std::move(line));
          auto left = pending_count_non_deferred_at(perch);
          return left && *left == 0;
        },
        20s * SLOWDOWN);
    EXPECT_TRUE(drained) << "the last listener did not empty the spool";
    listener.send_terminate();
    EXPECT_EQ(listener.wait(), 0);
    for (auto& line : testing::lines_until_exit(listener, 1s)) run.lines.push_back(std::move(line));
    run.err = listener.err();
    runs.push_back(std::move(run));
  }

  // Where each body was printed: (run, line) in order.
  std::map<std::string, std::vector<std::pair<size_t, size_t>>> printed;
  for (size_t r = 0; r < runs.size(); ++r) {
    EXPECT_FALSE(sanitizer_spoke(runs[r].err)) << "listener run " << r << ":\n" << runs[r].err;
    for (size_t l = 0; l < runs[r].lines.size(); ++l) {
      auto m = testing::parse_msg_line(runs[r].lines[l]);
      if (!m) {
        ADD_FAILURE() << "run " << r << " printed an unexpected line: " << runs[r].lines[l];
        continue;
      }
      printed[m->body].emplace_back(r, l);
    }
  }
  std::map<std::string, int> waiting;
  const std::vector<SpooledMessage> rows = peek_all_at(perch).value();
  for (const SpooledMessage& row : rows) ++waiting[row.body];
  for (const fs::path& file : inbox_message_files_at(perch)) ++waiting[split_frame_payload(testing::read_file(file)).body];

  int stored = 0, repeated = 0;
  for (const auto& per_sender : sent) {
    for (const Sent& one : per_sender) {
      EXPECT_FALSE(sanitizer_spoke(one.err)) << one.err;
      // Nothing here stops a message from being stored: every send succeeds.
      EXPECT_EQ(one.exit_code, 0) << one.body << ": " << one.err;
      if (one.exit_code != 0) continue;
      ++stored;
      const auto& where = printed[one.body];
      if (where.size() > 1) ++repeated;
      if (where.empty() && waiting[one.body] == 0) ADD_FAILURE() << "lost: " << one.body;
      for (size_t k = 0; k + 1 < where.size(); ++k) {
        const auto [r, l] = where[k];
        const bool last_of_killed_run = runs[r].killed && l + DRAIN_CHUNK_ROWS >= runs[r].lines.size();
        EXPECT_TRUE(last_of_killed_run) << one.body << " printed again after line " << l << " of run " << r
                                        << (runs[r].killed ? " (killed)" : " (not killed)");
      }
    }
  }
  EXPECT_EQ(stored, SENDERS * MESSAGES_PER_SENDER);
  for (const auto& [body, where] : printed)
    if (!body.starts_with("message ")) ADD_FAILURE() << "printed a message nobody sent: " << body;

  EXPECT_EQ(testing::integrity_of(perch / SPOOL_FILE_NAME), "ok");
  EXPECT_EQ(testing::integrity_of(kivery / REGISTRY_FILE_NAME), "ok");
  RecordProperty("listener_runs", static_cast<int>(runs.size()));
  std::printf("seed %llu: %d messages, %d printed again, %zu listener runs (%d killed)\n",
              static_cast<unsigned long long>(seed), stored, repeated, runs.size(), kills);
}

// Senders that meet at a perch with no spool yet all find the file being
// created and switched to WAL by another; each of them must still store its
// message (SQLite refuses some of them that lock without waiting).
TEST(CrashLoadTest, FirstSendsToAFreshPerchAllStore) {
  testing::KivHome home;
  auto env = home.activate();
  constexpr int ROUNDS = 32 / SLOWDOWN;
  constexpr int AT_ONCE = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string perch = "fresh" + std::to_string(round);
    std::vector<testing::RunResult> results(AT_ONCE);
    std::vector<std::thread> senders;
    for (int k = 0; k < AT_ONCE; ++k)
      senders.emplace_back([&, k] {
        results[k] = home.run({"send", perch, "s" + std::to_string(k)}, {.stdin_data = "hi", .timeout = 60s});
      });
    for (auto& t : senders) t.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << perch << ": " << r.err;
    EXPECT_EQ(pending_count_at(kivery_dir().value() / perch).value(), AT_ONCE) << perch;
  }
}

}  // namespace
}  // namespace kiv
