#include <functional>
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

// Every case must also leave the listener ready for the next sender.
TEST_F(ListenerTest, ReceiveTimingAndBrokenPeers) {
  struct Row {
    const char* name;
    std::chrono::milliseconds accept_timeout;
    std::chrono::milliseconds deadline;  // from the call
    std::function<std::optional<TcpStream>()> peer;
    std::optional<std::string> expected;
    std::chrono::milliseconds at_least, at_most;
  };
  auto nobody = []() -> std::optional<TcpStream> { return std::nullopt; };
  auto raw = [](std::string bytes, bool keep_open) {
    return [bytes, keep_open]() -> std::optional<TcpStream> {
      TcpStream s = send_raw("s", bytes);
      if (keep_open) return s;
      return std::nullopt;
    };
  };
  const Row rows[] = {
      {"deadline before the accept timeout", 500ms, 100ms, nobody, std::nullopt, 80ms, 450ms},
      {"deadline already past", 500ms, -50ms, nobody, std::nullopt, 0ms, 250ms},
      {"accept timeout before a far deadline", 150ms, 60s, nobody, std::nullopt, 130ms, 1500ms},
      {"a whole frame", 500ms, 60s, raw(length_prefix(3) + "hi\n", false), "hi\n", 0ms, 1500ms},
      {"peer closes without a frame", 500ms, 60s, raw("", false), std::nullopt, 0ms, 1500ms},
      {"over-size announcement", 500ms, 60s, raw(length_prefix(MAX_MESSAGE_BYTES + 1), true), std::nullopt,
       0ms, 1500ms},
      {"payload not UTF-8", 500ms, 60s, raw(length_prefix(2) + "\xff\n", false), std::nullopt, 0ms, 1500ms},
      // A stalled peer costs one frame timeout, not the listener.
      {"peer connects and stalls", 500ms, 60s, raw("", true), std::nullopt, 1500ms, 6s},
      {"peer stalls inside the frame", 500ms, 60s, raw(length_prefix(10) + "abc", true), std::nullopt, 1500ms,
       6s},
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
    EXPECT_LE(took, row.at_most);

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
  while (!code && SteadyClock::now() - start < 10s) {
    child.send_terminate();
    code = child.wait(250ms);
  }
  ASSERT_EQ(code, 0) << child.err();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_FALSE(lookup_address("s", kivery_dir().value()));
  auto record = InfoJson::parse(testing::read_file(kivery_dir().value() / "s" / "info.json"));
  ASSERT_TRUE(record);
  EXPECT_NE(record->pid.text(), nullptr);
}

}  // namespace
}  // namespace kiv
