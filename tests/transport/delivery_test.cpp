#include "transport/delivery.hpp"

#include <future>
#include <gmock/gmock.h>
#include <map>
#include <set>
#include <type_traits>

#include "platform/deadline_scale.hpp"
#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"
#include "transport/inbox.hpp"
#include "transport/listener.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SteadyClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::store_frame_message;

class DeliveryTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();
  const PerchId t_id = testing::perch_id("t"), s_id = testing::perch_id("s");

  // A listener's wait for a frame ends with its round: the test's listeners
  // wait as long as the test does, for a sender that a busy machine keeps
  // from them for a while.
  static constexpr std::chrono::milliseconds ROUND = testing::HUNG_AFTER;

  std::vector<std::string> spooled(std::string_view id) { return drain_all(testing::perch_id(id)).value(); }
  // The listener's side of one delivery, on a thread of its own: the sender
  // waits for the receipt that taking the frame sends.
  static std::future<std::optional<std::string>> receive(Listener& listener) {
    return std::async(std::launch::async,
                      [&listener] { return listener.recv_blocking_until(SteadyClock::now() + testing::HUNG_AFTER); });
  }
  bool registered(std::string_view id) { return lookup_address(id, kivery).has_value(); }
  // An address on which nothing listens any more.
  static std::string closed_address() {
    auto l = platform::TcpListener::bind_loopback().value();
    return l.local_address()->to_string();
  }
};

TEST_F(DeliveryTest, WithoutARowTheMessageIsSpooledAtOnce) {
  auto start = SteadyClock::now();
  auto result = deliver_to_perch(t_id, s_id, "hello");
  EXPECT_EQ(result.outcome, DeliveryOutcome::Spooled) << result.error;
  EXPECT_LT(SteadyClock::now() - start, platform::scaled_deadline(DELIVERY_CONNECT_TIMEOUT) / 2);  // no wait
  EXPECT_TRUE(has_messages_at(kivery / "t"));
  EXPECT_THAT(spooled("t"), ElementsAre("__REPLY_TO__:s\nhello"));
  EXPECT_FALSE(registered("t"));
}

TEST_F(DeliveryTest, AnAddressThatIsNotLoopbackIpv4IsSpooledAndStays) {
  for (const char* address : {"not an address", "192.0.2.1:80", "[::1]:80"}) {
    testing::insert_registry_row(kivery, "t", address, platform::current_pid());
    EXPECT_EQ(deliver_to_perch(t_id, s_id, address).outcome, DeliveryOutcome::Spooled);
    EXPECT_EQ(lookup_address("t", kivery), address);
  }
  EXPECT_EQ(spooled("t").size(), 3u);
}

TEST_F(DeliveryTest, ARefusedConnectionSpoolsAndDropsOnlyTheRowOfADeadListener) {
  struct Row {
    const char* name;
    std::int64_t pid;
    bool row_stays;
  };
  const Row rows[] = {
      {"dead pid", testing::dead_pid(), false},
      {"live pid", platform::current_pid(), true},
      {"no readable pid", -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::insert_registry_row(kivery, "t", closed_address(), row.pid);
    EXPECT_EQ(deliver_to_perch(t_id, s_id, row.name).outcome, DeliveryOutcome::Spooled);
    EXPECT_EQ(registered("t"), row.row_stays);
    EXPECT_THAT(spooled("t"), ElementsAre(std::string("__REPLY_TO__:s\n") + row.name));
    (void)unregister_agent("t", kivery);
  }
}

// A killed listener's port may have been taken by another perch's listener:
// the frame must not land there.
TEST_F(DeliveryTest, ADeadListenersRowIsDroppedBeforeAnyConnection) {
  auto other = Listener::bind("other", ROUND);
  ASSERT_TRUE(other);
  testing::insert_registry_row(kivery, "t", *lookup_address("other", kivery), testing::dead_pid());
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "for t").outcome, DeliveryOutcome::Spooled);
  EXPECT_FALSE(registered("t"));
  EXPECT_EQ(other->recv_blocking_until(SteadyClock::now() + 300ms), std::nullopt);
  EXPECT_THAT(spooled("t"), ElementsAre("__REPLY_TO__:s\nfor t"));
}

TEST_F(DeliveryTest, AWholeFrameToALiveListenerTouchesNoSpool) {
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  auto got = receive(*listener);
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "over tcp").outcome, DeliveryOutcome::SentOverTcp);
  EXPECT_EQ(got.get(), "__REPLY_TO__:s\nover tcp\n");
  EXPECT_FALSE(fs::exists(kivery / "t"));  // no spool, no marker

  got = receive(*listener);
  deliver(address_message("t", "").value(), "anon");  // an empty sender is anonymous
  EXPECT_EQ(got.get(), "anon\n");
  got = receive(*listener);
  deliver_body_anonymous(t_id, "anon too");
  EXPECT_EQ(got.get(), "anon too\n");
  EXPECT_FALSE(fs::exists(kivery / "t"));
}

// A listener killed after it read the frame, before the message was safe,
// never answers: the sender keeps the message in the spool.
TEST_F(DeliveryTest, AFrameTheListenerLeavesUnansweredIsSpooled) {
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  auto taken = std::async(std::launch::async, [&] {
    auto frame = listener->recv_frame_until(SteadyClock::now() + testing::HUNG_AFTER);
    return frame ? frame->payload : std::string();  // dropped unanswered
  });
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "unanswered").outcome, DeliveryOutcome::Spooled);
  EXPECT_EQ(taken.get(), "__REPLY_TO__:s\nunanswered\n");
  EXPECT_THAT(spooled("t"), ElementsAre("__REPLY_TO__:s\nunanswered"));
  EXPECT_TRUE(registered("t"));  // the listener lives: its row stays
}

// A listener killed after it stored the message, before it answered: the
// sender finds the listener's note of its frame and stores nothing more.
TEST_F(DeliveryTest, AFrameStoredButUnansweredIsStoredOnce) {
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  auto taken = std::async(std::launch::async, [&] {
    auto frame = listener->recv_frame_until(SteadyClock::now() + testing::HUNG_AFTER);
    if (!frame) return false;
    auto spool = open_spool_at(kivery / "t");
    if (!spool || !prepare_frame_notes(*spool)) return false;
    auto stored = store_frame_message(*spool, kivery / "t", "s", "stored once", frame->sender_port,
                                      [] { return false; });
    frame->connection.close();  // gone without a receipt
    return stored && *stored == FrameStored::Stored;
  });
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "stored once").outcome, DeliveryOutcome::SentOverTcp);
  EXPECT_TRUE(taken.get());
  EXPECT_THAT(spooled("t"), ElementsAre("__REPLY_TO__:s\nstored once"));
}

// A listener that is slow rather than gone: the sender takes the frame back
// and spools it, and the listener, when it comes round, finds it withdrawn.
TEST_F(DeliveryTest, ASilentListenerFindsTheFrameWithdrawnAndSpooled) {
  testing::RealDeadlines real;  // the receipt timeout is waited out
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  std::promise<void> sender_done;
  auto taken = std::async(std::launch::async, [&, done = sender_done.get_future()] {
    auto frame = listener->recv_frame_until(SteadyClock::now() + testing::HUNG_AFTER);
    if (!frame) return false;
    done.wait();
    return frame_withdrawn(frame->connection);
  });
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "slow").outcome, DeliveryOutcome::Spooled);
  sender_done.set_value();
  EXPECT_TRUE(taken.get());
  EXPECT_THAT(spooled("t"), ElementsAre("__REPLY_TO__:s\nslow"));
}

// A receipt that answers the withdrawal means the listener printed the
// message after all: it is not spooled a second time.
TEST_F(DeliveryTest, AReceiptAfterTheWithdrawalKeepsTheMessageOutOfTheSpool) {
  // The receipt timeout is waited out, so it is stretched less than the
  // suite's other deadlines; but the listener's thread must still answer
  // within the withdrawal's window, which on a machine whose cores are all
  // busy the program's own 2 s does not leave it.
  testing::ScopedEnv stretch(std::string(platform::DEADLINE_SCALE_ENV), "4");
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  auto taken = std::async(std::launch::async, [&] {
    auto frame = listener->recv_frame_until(SteadyClock::now() + testing::HUNG_AFTER);
    if (!frame) return false;
    const bool seen = testing::wait_until([&] { return frame_withdrawn(frame->connection); },
                                          platform::scaled_deadline(RECEIPT_TIMEOUT) + testing::HUNG_AFTER);
    acknowledge_frame(*frame);
    return seen;
  });
  EXPECT_EQ(deliver_to_perch(t_id, s_id, "late").outcome, DeliveryOutcome::SentOverTcp);
  EXPECT_TRUE(taken.get());
  EXPECT_FALSE(fs::exists(kivery / "t" / SPOOL_FILE_NAME));
}

TEST_F(DeliveryTest, AnEmptySenderSpoolsAnAnonymousRow) {
  deliver(address_message("t", "").value(), "one");
  deliver_body_anonymous(t_id, "two");
  auto rows = peek_all(t_id).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[1].from_id, "");
  EXPECT_THAT(spooled("t"), ElementsAre("one", "two"));
}

// A listener that takes the connection but never reads: the write ends at
// its deadline and the message goes to the spool; the cut frame yields
// nothing when the listener gets to it.
TEST_F(DeliveryTest, AWriteThatRunsOutOfTimeIsSpooled) {
  testing::RealDeadlines real;  // the write's deadline is waited out
  auto listener = Listener::bind("t", ROUND);
  ASSERT_TRUE(listener);
  const std::string body(MAX_MESSAGE_BYTES - 64, 'x');
  auto start = SteadyClock::now();
  EXPECT_EQ(deliver_to_perch(t_id, s_id, body).outcome, DeliveryOutcome::Spooled);
  EXPECT_GE(SteadyClock::now() - start, 1500ms);
  EXPECT_EQ(listener->recv_blocking_until(SteadyClock::now() + 2s), std::nullopt);
  auto rows = spooled("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), body.size() + std::string("__REPLY_TO__:s\n").size());
}

// The caller that tells the user learns that nothing was stored.
TEST_F(DeliveryTest, AMessageThatCannotBeStoredIsReportedAsFailed) {
  testing::write_file(kivery / "t", "a file where the perch folder should be");
  auto result = deliver_to_perch(t_id, s_id, "lost");
  EXPECT_EQ(result.outcome, DeliveryOutcome::Failed);
  EXPECT_THAT(result.error, ::testing::HasSubstr("create perch folder"));
  deliver_body(t_id, s_id, "lost");  // reports nothing, ends nothing
}

// Ids from outside never become paths outside the kivery folder: the edge
// refuses them with the check's own text, and the id forms of the road take
// only ids that went through it.
TEST_F(DeliveryTest, IdsThatAreNotPerchIdsAreRefusedEverywhere) {
  static_assert(!std::is_invocable_v<decltype(deliver_body)&, std::string_view, std::string_view, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(spool_message)&, std::string_view, std::string_view, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(open_spool)&, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(set_has_messages)&, std::string_view>);
  static_assert(!std::is_invocable_v<decltype(perch_exists)&, std::string_view>);
  const fs::path outside = home.home() / "escaped";
  for (const std::string bad : {"../escaped", "../../escaped", "a/../../escaped", "", ".", "..", "x\ny", "a b"}) {
    SCOPED_TRACE(bad);
    const auto refusal = validate_perch_id(bad);
    ASSERT_FALSE(refusal);
    auto to_bad = address_message(bad, "s");
    ASSERT_FALSE(to_bad);
    EXPECT_EQ(to_bad.error().kind, perch_path::ResolveError::Kind::InvalidId);
    EXPECT_EQ(to_bad.error().message, refusal.error().display());
    auto from_bad = address_message("t", bad.empty() ? "a b" : bad);
    ASSERT_FALSE(from_bad);
    EXPECT_EQ(from_bad.error().kind, perch_path::ResolveError::Kind::InvalidId);
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(home.root() / "escaped"));
  EXPECT_FALSE(fs::exists(kivery / "t"));  // the refused senders stored nothing
  EXPECT_FALSE(fs::exists(kivery / "spool.db"));
}

TEST_F(DeliveryTest, PerchExistsAsLongAsItsRecordDoes) {
  EXPECT_FALSE(perch_exists(t_id));
  testing::write_file(kivery / "t" / "info.json", "{}");
  EXPECT_TRUE(perch_exists(t_id));  // no ready file needed
  testing::write_file(kivery / "s" / "nested" / "s-psyche" / "info.json", "{}");
  EXPECT_TRUE(perch_exists(testing::perch_id("s-psyche")));
}

TEST_F(DeliveryTest, OnlineNeedsTheReadyFileAndSomeLiveProcess) {
  const auto dead = std::to_string(testing::dead_pid());
  const auto alive = std::to_string(platform::current_pid());
  const testing::ListenerStandIn listener("t", testing::Checker::ThisProcess);
  const auto listening = std::to_string(listener.pid());
  struct Row {
    const char* name;
    bool ready;
    std::optional<std::string> record;
    bool online;
  };
  const Row rows[] = {
      {"no ready file", false, "{\"pid\":" + listening + "}", false},
      {"busy pid", true, R"({"pid":"BUSY"})", true},
      {"no record", true, std::nullopt, true},
      {"live listener", true, "{\"pid\":" + listening + "}", true},
      {"pid given to another process", true, "{\"pid\":" + alive + "}", false},
      {"dead pid, live parent", true, "{\"pid\":" + dead + ",\"parent_pid\":" + alive + "}", true},
      {"dead pid, no parent", true, "{\"pid\":" + dead + "}", false},
      {"dead pid, dead parent", true, "{\"pid\":" + dead + ",\"parent_pid\":" + dead + "}", false},
  };
  for (const Row& row : rows) {
    fs::remove_all(kivery / "t");
    fs::create_directories(kivery / "t");
    if (row.ready) testing::write_file(kivery / "t" / "ready", "");
    if (row.record) testing::write_file(kivery / "t" / "info.json", *row.record);
    EXPECT_EQ(is_send_target_online(t_id), row.online) << row.name;
  }
}

// ---- Many processes at once ------------------------------------------------

KIV_TEST_PROBE("deliver-many") {
  const std::string& target = args.at(0);
  const std::string& sender = args.at(1);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    auto result =
        deliver_to_perch(testing::perch_id(target), testing::perch_id(sender), sender + "#" + std::to_string(i));
    if (result.outcome != DeliveryOutcome::Spooled) {
      std::fprintf(stderr, "message %d: %s\n", i, result.error.c_str());
      return 1;
    }
  }
  return 0;
}

// Drains until the stop file appears, then once more; prints every text.
KIV_TEST_PROBE("drain-until-stopped") {
  const std::string& target = args.at(0);
  const fs::path stop_file = args.at(1);
  bool last = false;
  for (;;) {
    last = fs::exists(stop_file);
    auto texts = drain_non_deferred(testing::perch_id(target));
    if (!texts) {
      std::fprintf(stderr, "drain: %s\n", texts.error().message.c_str());
      return 1;
    }
    for (const auto& t : *texts) std::printf("%s\n", split_frame_payload(t).body.c_str());
    if (last) return 0;
  }
}

TEST_F(DeliveryTest, ConcurrentSendersAndDrainersHandOutEveryMessageExactlyOnce) {
  constexpr int SENDERS = 4;
  constexpr int EACH = 60;
  // SQLite's lock keeps no queue: a sender can wait while the others commit
  // all of theirs, and a busy disk makes each commit's sync slow. Every side
  // here (this process and its children) waits for the lock as long as the
  // test waits for a sender, so that only a hang fails the test.
  constexpr auto SENDER_BOUND = 4 * testing::HUNG_AFTER;
  constexpr auto LOCK_SCALE = SENDER_BOUND / std::chrono::milliseconds(sqlite::BUSY_TIMEOUT_MS);
  static_assert(LOCK_SCALE <= platform::MAX_DEADLINE_SCALE);
  testing::ScopedEnv stretch(std::string(platform::DEADLINE_SCALE_ENV), std::to_string(LOCK_SCALE));
  const fs::path stop_file = home.root() / "stop-draining";
  auto child_spec = [&](std::vector<std::string> args) {
    return platform::ChildSpec{.program = testing::self_executable().string(), .args = std::move(args),
                               .env = home.env()};
  };

  testing::BackgroundProcess drainer(child_spec(testing::probe_args("drain-until-stopped", {"t", stop_file.string()})));
  std::vector<std::unique_ptr<testing::BackgroundProcess>> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.push_back(std::make_unique<testing::BackgroundProcess>(
        child_spec(testing::probe_args("deliver-many", {"t", "sender-" + std::to_string(s), std::to_string(EACH)}))));

  std::multiset<std::string> received;
  auto drain_here = [&] {
    auto texts = drain_non_deferred(t_id);
    ASSERT_TRUE(texts) << texts.error().message;
    for (const auto& t : *texts) received.insert(split_frame_payload(t).body);
  };
  for (auto& sender : senders) {
    std::optional<int> code;
    auto start = SteadyClock::now();
    while (!code && SteadyClock::now() - start < SENDER_BOUND) {
      drain_here();
      code = sender->wait(10ms);
    }
    ASSERT_EQ(code, 0) << sender->err();
  }
  testing::write_file(stop_file, "");
  while (auto line = drainer.read_line(SENDER_BOUND)) received.insert(*line);
  ASSERT_EQ(drainer.wait(SENDER_BOUND), 0) << drainer.err();
  drain_here();

  std::set<std::string> expected;
  for (int s = 0; s < SENDERS; ++s)
    for (int i = 0; i < EACH; ++i) expected.insert("sender-" + std::to_string(s) + "#" + std::to_string(i));
  EXPECT_EQ(received.size(), expected.size());  // no duplicates...
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), expected);  // ...and none lost
  EXPECT_EQ(pending_count(t_id).value(), 0);
}

}  // namespace
}  // namespace kiv
