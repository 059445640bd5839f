#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <gmock/gmock.h>

#include "platform/process.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"
#include "transport/listener.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SocketAddress;
using platform::SteadyClock;
using platform::TcpStream;
using testing::length_prefix;

SocketAddress registered(std::string_view id) {
  auto text = lookup_address(id, kivery_dir().value());
  EXPECT_TRUE(text) << id;
  return *SocketAddress::parse(text.value_or(""));
}

// Connects to the listener of `id` and writes `bytes`; the stream stays open
// as long as the caller keeps it.
TcpStream send_raw(std::string_view id, std::string_view bytes) {
  auto stream = TcpStream::connect(registered(id), 2s).value();
  EXPECT_TRUE(stream.write_all(bytes, SteadyClock::now() + 2s));
  return stream;
}

void write_record(std::string_view id, const fs::path& folder) {
  auto info = InfoJson::create(std::string(id), "listen", 4242, "sess-1", PerchState::Live, 77u, "/work");
  testing::write_file(info_file_at(folder), info.to_json());
}

class ListenerTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
};

KIV_TEST_PROBE("listen-until-stopped") {
  platform::install_stop_handlers();
  auto listener = Listener::bind(args.at(0), 60s);
  if (!listener) return 3;
  std::printf("bound\n");
  std::fflush(stdout);
  while (!platform::stop_requested()) (void)listener->recv_blocking_until(SteadyClock::now() + 60s);
  return 0;
}

TEST_F(ListenerTest, BindRegistersTheLoopbackAddressAndTouchesNoPerchFile) {
  auto listener = Listener::bind("s", 250ms);
  ASSERT_TRUE(listener) << listener.error();
  SocketAddress address = registered("s");
  EXPECT_TRUE(address.is_loopback());
  EXPECT_EQ(address, *listener->socket().local_address());
  EXPECT_EQ(lookup_pid("s", kivery_dir().value()), platform::current_pid());
  EXPECT_EQ(listener->accept_timeout_ms(), 250u);
  EXPECT_EQ(listener->info_path(), kivery_dir().value() / "s" / "info.json");
  EXPECT_FALSE(fs::exists(kivery_dir().value() / "s"));
}

TEST_F(ListenerTest, BindRefusesIdsThatAreNotPerchIds) {
  for (const char* id : {"../x", "a/b", "", "a.b", "x\n"}) {
    auto listener = Listener::bind(id, 100ms);
    ASSERT_FALSE(listener) << id;
    EXPECT_THAT(listener.error(), ::testing::HasSubstr("invalid perch id"));
  }
  EXPECT_FALSE(fs::exists(home.home() / "x"));
}

TEST_F(ListenerTest, BindReportsARegistryThatCannotBeWritten) {
  testing::write_file(kivery_dir().value() / ".registry", std::string(4096, 'j'));
  auto listener = Listener::bind("s", 100ms);
  ASSERT_FALSE(listener);
  EXPECT_THAT(listener.error(), ::testing::StartsWith("Failed to register address: "));
}

// Every case must also leave the listener ready for the next sender. A call
// ends at the sooner of its deadline and the accept timeout: it waits at
// least that long, and never as long as the later one, the far deadline or a
// stalled peer's frame deadline (held_up_after).
TEST_F(ListenerTest, ReceiveTimingAndBrokenPeers) {
  struct Row {
    const char* name;
    std::chrono::milliseconds accept_timeout;
    std::chrono::milliseconds deadline;  // from the call
    std::function<std::optional<TcpStream>()> peer;
    std::optional<std::string> expected;
    std::chrono::milliseconds at_least;
  };
  constexpr std::chrono::milliseconds FAR = 2 * testing::HUNG_AFTER;
  auto nobody = []() -> std::optional<TcpStream> { return std::nullopt; };
  auto raw = [](std::string bytes, bool keep_open) {
    return [bytes, keep_open]() -> std::optional<TcpStream> {
      TcpStream s = send_raw("s", bytes);
      if (keep_open) return s;
      return std::nullopt;
    };
  };
  const Row rows[] = {
      {"deadline before the accept timeout", FAR, 100ms, nobody, std::nullopt, 80ms},
      {"deadline already past", FAR, -50ms, nobody, std::nullopt, 0ms},
      {"accept timeout before a far deadline", 150ms, FAR, nobody, std::nullopt, 130ms},
      {"a whole frame", 500ms, FAR, raw(length_prefix(3) + "hi\n", false), "hi\n", 0ms},
      {"peer closes without a frame", 500ms, FAR, raw("", false), std::nullopt, 0ms},
      {"over-size announcement", 500ms, FAR, raw(length_prefix(MAX_MESSAGE_BYTES + 1), true), std::nullopt, 0ms},
      {"payload not UTF-8", 500ms, FAR, raw(length_prefix(2) + "\xff\n", false), std::nullopt, 0ms},
      // A stalled peer holds up nothing: its connection waits beside the
      // others until its own deadline.
      {"peer connects and stalls", 500ms, FAR, raw("", true), std::nullopt, 450ms},
      {"peer stalls inside the frame", 500ms, FAR, raw(length_prefix(10) + "abc", true), std::nullopt, 450ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = Listener::bind("s", row.accept_timeout);
    ASSERT_TRUE(listener);
    auto held = row.peer();
    auto start = SteadyClock::now();
    auto got = listener->recv_blocking_until(start + row.deadline);
    auto took = SteadyClock::now() - start;
    EXPECT_EQ(got, row.expected);
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, testing::held_up_after());

    send_raw("s", length_prefix(6) + "after\n");
    EXPECT_EQ(listener->recv_blocking_until(SteadyClock::now() + 5s), "after\n");
  }
}

TEST_F(ListenerTest, EndRemovesTheRowAndMarksTheFlatRecordBusy) {
  const fs::path perch = kivery_dir().value() / "s";
  write_record("s", perch);
  auto before = InfoJson::parse(testing::read_file(info_file_at(perch))).value();
  {
    auto listener = Listener::bind("s", 100ms);
    ASSERT_TRUE(listener);
  }
  EXPECT_FALSE(lookup_address("s", kivery_dir().value()));
  auto after = InfoJson::parse(testing::read_file(info_file_at(perch)));
  ASSERT_TRUE(after);
  ASSERT_NE(after->pid.text(), nullptr);
  EXPECT_EQ(*after->pid.text(), "BUSY");
  after->pid = before.pid;
  EXPECT_EQ(*after, before);  // nothing else changed
}

TEST_F(ListenerTest, EndOfANestedPerchWritesNoFlatRecord) {
  write_record("s-psyche", kivery_dir().value() / "s" / "nested" / "s-psyche");
  {
    auto listener = Listener::bind("s-psyche", 100ms);
    ASSERT_TRUE(listener);
  }
  EXPECT_FALSE(lookup_address("s-psyche", kivery_dir().value()));
  EXPECT_FALSE(fs::exists(kivery_dir().value() / "s-psyche"));
  auto nested = InfoJson::parse(testing::read_file(kivery_dir().value() / "s" / "nested" / "s-psyche" / "info.json"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->pid.number(), 4242u);
}

TEST_F(ListenerTest, AnInvalidRecordIsLeftAsItWas) {
  testing::write_file(kivery_dir().value() / "s" / "info.json", "{\"pid\": 12}");
  { auto listener = Listener::bind("s", 100ms); }
  EXPECT_EQ(testing::read_file(kivery_dir().value() / "s" / "info.json"), "{\"pid\": 12}");
}

TEST_F(ListenerTest, TheLatestRegistrationWinsAndTheFirstEndRemovesIt) {
  auto first = Listener::bind("s", 100ms);
  ASSERT_TRUE(first);
  {
    auto second = Listener::bind("s", 100ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(registered("s"), *second->socket().local_address());
  }
  EXPECT_FALSE(lookup_address("s", kivery_dir().value()));
}

TEST_F(ListenerTest, AMovedFromListenerLeavesTheRegistrationToItsSuccessor) {
  auto bound = std::make_unique<Result<Listener, std::string>>(Listener::bind("s", 100ms));
  ASSERT_TRUE(*bound);
  std::optional<Listener> owner(std::move(bound->value()));
  bound.reset();
  EXPECT_TRUE(lookup_address("s", kivery_dir().value()));
  owner.reset();
  EXPECT_FALSE(lookup_address("s", kivery_dir().value()));
}

TEST_F(ListenerTest, ADisarmedListenerLeavesRowAndRecord) {
  write_record("s", kivery_dir().value() / "s");
  const std::string record = testing::read_file(kivery_dir().value() / "s" / "info.json");
  {
    auto listener = Listener::bind("s", 100ms);
    ASSERT_TRUE(listener);
    listener->disarm();
  }
  EXPECT_TRUE(lookup_address("s", kivery_dir().value()));
  EXPECT_EQ(testing::read_file(kivery_dir().value() / "s" / "info.json"), record);
}

// The number of open descriptors of a process, and its resident memory.
std::size_t open_descriptors(platform::Pid pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}
std::size_t resident_kib(platform::Pid pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Peers that connect and send nothing, or a byte a second, hold up no real
// sender: the listener serves every connection side by side, each with its
// own deadline, and keeps a bounded number of them open.
TEST_F(ListenerTest, IdleAndSlowConnectionsHoldUpNoSender) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  testing::BackgroundProcess listener(home.spec({"poll", "bob", "listen"}));
  ASSERT_TRUE(testing::wait_until([&] { return lookup_pid("bob", kivery_dir().value()) == listener.pid(); }));
  const SocketAddress address = registered("bob");
  // What the program itself takes (far more under the sanitizers, and more
  // with every module linked in) is not what the connections cost.
  const std::size_t at_start_kib = resident_kib(listener.pid());
  std::vector<TcpStream> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(TcpStream::connect(address, 2s).value());
  std::vector<TcpStream> slow;
  for (int i = 0; i < 10; ++i) slow.push_back(TcpStream::connect(address, 2s).value());
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string frame = length_prefix(100) + std::string(100, 's');
    for (std::size_t at = 0; at < frame.size() && !done; ++at) {
      for (TcpStream& peer : slow) (void)peer.write_all(frame.substr(at, 1), SteadyClock::now() + 100ms);
      for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(100ms);
    }
  });

  for (int i = 0; i < 5; ++i) {
    const std::string body = "through " + std::to_string(i);
    const auto start = SteadyClock::now();
    auto sent = home.run({"send", "bob", "alice"}, {.stdin_data = body});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(listener.read_line(), testing::msg_line("alice", body));
    // Not behind a silent or slow peer, which the listener would let go only
    // at its deadline.
    EXPECT_LT(SteadyClock::now() - start, testing::held_up_after()) << "send " << i;
    EXPECT_LE(open_descriptors(listener.pid()), MAX_OPEN_CONNECTIONS + 16);
  }
  EXPECT_LT(resident_kib(listener.pid()), at_start_kib + 32u * 1024);
  done = true;
  trickle.join();
}

// Another user of the machine can neither have a listener print a line of
// its making nor read the home: its frame is refused unread, and its own
// `kiv` finds nothing of the first user's perches.
TEST_F(ListenerTest, AnotherUsersFrameIsRefusedAndTheHomeStaysUnread) {
  if (!testing::running_as_root()) GTEST_SKIP() << "running as another user needs root";
  testing::TempDir shared;
  const fs::path kiv = testing::binary_for_every_user(shared);
  testing::BackgroundProcess listener(home.spec({"poll", "bob", "listen"}));
  ASSERT_TRUE(testing::wait_until([&] { return lookup_pid("bob", kivery_dir().value()) == listener.pid(); }));
  auto first = home.run({"send", "bob", "alice"}, {.stdin_data = "a secret"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(listener.read_line(), testing::msg_line("alice", "a secret"));
  // A message waits in the spool too, for the listing to find if it could.
  ASSERT_TRUE(spool_message_at(kivery_dir().value() / "carl", "alice", "another secret"));

  // A whole frame from the other user, and whatever answer it gets.
  const std::string script =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(registered("bob").port) +
      " && printf '\\000\\000\\000\\027__REPLY_TO__:mallory\\nx\\n' >&3 && timeout 5 od -An -tx1 <&3";
  auto intruder = platform::run_child(testing::as_other_user({.program = "bash", .args = {"-c", script}}));
  ASSERT_TRUE(intruder);
  EXPECT_THAT(intruder->out, ::testing::Not(::testing::HasSubstr("06"))) << "a receipt for another user";
  auto sent = home.run({"send", "bob", "alice"}, {.stdin_data = "after"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(listener.read_line(), testing::msg_line("alice", "after"));  // nothing of mallory before it

  const platform::EnvList env = {{"QOR_HOME", home.home().string()}, {"HOME", shared.path().string()}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--all", "--verbose"}, {"send", "bob", "mallory"}, {"poll", "carl", "listen", "--once"}}) {
    auto r = platform::run_child(
        testing::as_other_user({.program = kiv.string(), .args = args, .env = env, .stdin_data = "forged"}));
    ASSERT_TRUE(r);
    EXPECT_NE(r->exit_code, 0) << ::testing::PrintToString(args) << r->out;
    // A plain refusal, not an exception of the file system library.
    EXPECT_THAT(r->err, ::testing::HasSubstr("Failed to create kivery directory: Permission denied"))
        << ::testing::PrintToString(args);
    for (const char* secret : {"bob", "carl", "secret"}) {
      EXPECT_THAT(r->out, ::testing::Not(::testing::HasSubstr(secret))) << ::testing::PrintToString(args);
    }
  }
  EXPECT_EQ(listener.read_line(300ms), std::nullopt);
  EXPECT_EQ(testing::pending_rows(kivery_dir().value() / "carl"), std::vector<std::string>{"alice|another secret"});
}

// A frame is read with whatever came after it; the withdrawal among that is
// still found, and only a withdrawal counts as one.
TEST_F(ListenerTest, AWithdrawalThatCameWithItsFrameIsFound) {
  auto listener = Listener::bind("w", 100ms).value();
  const std::string withdrawal(1, FRAME_WITHDRAWN);
  std::vector<TcpStream> senders;
  senders.push_back(send_raw("w", length_prefix(6) + "taken\n" + withdrawal));
  senders.push_back(send_raw("w", length_prefix(5) + "kept\n"));
  senders.push_back(send_raw("w", length_prefix(4) + "odd\n" + "x" + withdrawal));
  std::map<std::string, ReceivedFrame> frames;
  ASSERT_TRUE(testing::wait_until([&] {
    while (auto frame = listener.recv_frame_until(SteadyClock::now() + 50ms)) frames.emplace(frame->payload, std::move(*frame));
    return frames.size() == 3;
  }));
  std::vector<TcpStream*> connections;
  for (const char* payload : {"taken\n", "kept\n", "odd\n"}) connections.push_back(&frames.at(payload).connection);
  EXPECT_EQ(frames_withdrawn(connections), (std::vector<bool>{true, false, false}));
  // The byte after the odd one is a withdrawal.
  EXPECT_TRUE(frame_withdrawn(frames.at("odd\n").connection));
}

// A stop request interrupts a long wait, and the listener ends cleanly.
TEST_F(ListenerTest, AStopRequestEndsTheWaitAndTheListenerCleansUp) {
  write_record("s", kivery_dir().value() / "s");
  testing::BackgroundProcess child({.program = testing::self_executable().string(),
                                    .args = testing::probe_args("listen-until-stopped", {"s"}),
                                    .env = home.env()});
  ASSERT_EQ(child.read_line(), "bound");
  EXPECT_EQ(lookup_pid("s", kivery_dir().value()), child.pid());
  // Sent again until it ends, in case the first arrived before the wait began.
  std::optional<int> code;
  auto start = SteadyClock::now();
  while (!code && SteadyClock::now() - start < testing::HUNG_AFTER) {
    child.send_terminate();
    code = child.wait(250ms);
  }
  ASSERT_EQ(code, 0) << child.err();
  EXPECT_FALSE(lookup_address("s", kivery_dir().value()));
  auto record = InfoJson::parse(testing::read_file(kivery_dir().value() / "s" / "info.json"));
  ASSERT_TRUE(record);
  EXPECT_NE(record->pid.text(), nullptr);
}

}  // namespace
}  // namespace kiv
