#include "platform/socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <string>

#include "platform/process.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) { return SteadyClock::now() + ms; }

// A connected pair over loopback: (client side, accepted side).
std::pair<TcpStream, TcpStream> connected_pair(TcpListener& listener) {
  auto address = listener.local_address();
  EXPECT_TRUE(address);
  auto client = TcpStream::connect(*address, 2s);
  EXPECT_TRUE(client) << client.error().message();
  EXPECT_EQ(listener.wait_acceptable(2s), WaitOutcome::Ready);
  auto server = listener.accept();
  EXPECT_TRUE(server) << server.error().message();
  return {std::move(*client), std::move(*server)};
}

TEST(SocketAddressTest, ParsesOnlyPlainIpv4WithPort) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"127.0.0.1:4242", true}, {"10.1.2.3:0", true},       {"255.255.255.255:65535", true},
      {"127.0.0.1:65536", false}, {"127.0.0.1", false},      {"127.0.0.1:", false},
      {"[::1]:4242", false},      {"localhost:80", false},   {"127.0.0.01:80", false},
      {"127.0.0.1:080", false},   {"1.2.3:4", false},        {"1.2.3.4.5:6", false},
      {" 127.0.0.1:80", false},   {"127.0.0.1:+80", false},  {"256.0.0.1:80", false},
      {"", false},
  };
  for (const Row& row : rows) {
    auto parsed = SocketAddress::parse(row.text);
    EXPECT_EQ(parsed.has_value(), row.ok) << row.text;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), row.text);
    }
  }
  EXPECT_TRUE(SocketAddress::parse("127.9.9.9:1")->is_loopback());
  EXPECT_FALSE(SocketAddress::parse("10.0.0.1:1")->is_loopback());
}

// The number the system's address structures hold: the first octet highest.
TEST(SocketAddressTest, TheAddressAsOneNumberKeepsTheOctetsInOrder) {
  EXPECT_EQ(SocketAddress::parse("1.2.3.254:5")->ip_number(), 0x010203feu);
  EXPECT_EQ(SocketAddress::of_number(0x7f0000ffu, 65535).to_string(), "127.0.0.255:65535");
  EXPECT_EQ(SocketAddress::of_number(0xfffefdfcu, 1), *SocketAddress::parse("255.254.253.252:1"));
}

// Refused before any attempt, which would wait out the deadline.
TEST(TcpStreamTest, NeverConnectsOutsideLoopback) {
  auto start = SteadyClock::now();
  auto stream = TcpStream::connect(*SocketAddress::parse("192.0.2.1:9"), 2 * testing::HUNG_AFTER);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::address_not_available);
  EXPECT_LT(SteadyClock::now() - start, testing::HUNG_AFTER);
}

TEST(TcpStreamTest, BytesTravelBothWaysAndEndOfDataReadsAsZero) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_NE(address->port, 0);

  auto [client, server] = connected_pair(*listener);
  ASSERT_TRUE(client.write_all("hello", in(2s)));
  ASSERT_TRUE(server.write_all("back", in(2s)));
  client.close();
  EXPECT_EQ(testing::read_until_closed(server), "hello");
}

TEST(TcpStreamTest, ConnectToAClosedPortFailsAtOnce) {
  SocketAddress closed;
  {
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    closed = *listener->local_address();
  }
  auto start = SteadyClock::now();
  auto stream = TcpStream::connect(closed, 2 * testing::HUNG_AFTER);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::connection_refused);
  EXPECT_LT(SteadyClock::now() - start, testing::HUNG_AFTER);  // not at the deadline
}

TEST(TcpStreamTest, ReadFromASilentPeerEndsAtTheDeadline) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto [client, server] = connected_pair(*listener);
  char byte;
  auto start = SteadyClock::now();
  auto got = server.read_some(&byte, 1, in(150ms));
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::timed_out);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, testing::HUNG_AFTER);
}

TEST(TcpStreamTest, WriteToAClosedPeerFailsWithoutASignal) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto [client, server] = connected_pair(*listener);
  server.close();
  // The first writes may still land in the buffers; a reset follows.
  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !client.write_all(chunk, in(2s));
  EXPECT_TRUE(failed);
}

TEST(TcpStreamTest, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto [client, server] = connected_pair(*listener);
  const std::string big(64 * 1024 * 1024, 'x');
  auto start = SteadyClock::now();
  auto written = client.write_all(big, in(200ms));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::timed_out);
  EXPECT_LT(SteadyClock::now() - start, testing::HUNG_AFTER);
}

// The two ends know each other's ports, and the kernel tells whose process
// holds the other end: here this very process.
TEST(TcpStreamTest, PortsAndTheUserAtTheOtherEnd) {
  auto listener = TcpListener::bind_loopback().value();
  auto [client, server] = connected_pair(listener);
  EXPECT_EQ(client.peer_port(), listener.local_address()->port);
  EXPECT_EQ(server.peer_port(), client.local_port());
  EXPECT_EQ(server.local_port(), listener.local_address()->port);
  EXPECT_THAT(peers_are_own_user({&server, &client}), ::testing::ElementsAre(true, true));
  client.close();
  EXPECT_THAT(peers_are_own_user({&client}), ::testing::ElementsAre(false));  // no connection, nobody to tell
}

// A round of connections is asked about together, in more than one message
// to the kernel: each answer is its own connection's, whoever holds the
// other end.
TEST(TcpStreamTest, ThePeersOfManyConnectionsAreToldApart) {
  auto listener = TcpListener::bind_loopback().value();
  std::vector<TcpStream> clients, accepted;
  for (int i = 0; i < 40; ++i) {
    auto [client, server] = connected_pair(listener);
    clients.push_back(std::move(client));
    accepted.push_back(std::move(server));
  }
  std::vector<bool> expected(accepted.size(), true);
  accepted[3].close();  // no connection, nobody to tell
  expected[3] = false;
  std::optional<testing::BackgroundProcess> intruder;
  if (testing::running_as_root()) {
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.local_address()->port) +
                               " && echo connected && sleep 10";
    intruder.emplace(testing::as_other_user({.program = "bash", .args = {"-c", script}}));
    ASSERT_EQ(intruder->read_line(), "connected");
    ASSERT_EQ(listener.wait_acceptable(2s), WaitOutcome::Ready);
    accepted.insert(accepted.begin() + 35, listener.accept().value());
    expected.insert(expected.begin() + 35, false);
  }
  std::vector<const TcpStream*> asked;
  for (const TcpStream& stream : accepted) asked.push_back(&stream);
  EXPECT_EQ(peers_are_own_user(asked), expected);
}

// Waits args[1] ms on a listening socket that nobody connects to, a stop
// request having come first (as one comes just before the wait begins); with
// args[0] "held", in a wait that a stop does not end. Exit 0 when it timed
// out, 1 when it was stopped.
KIV_TEST_PROBE("wait-any-after-a-stop") {
  install_stop_handlers();
  std::raise(SIGTERM);
  auto listener = TcpListener::bind_loopback();
  if (!listener) return 3;
  const WaitOutcome waited = wait_any({{listener->handle(), true, false}},
                                      in(std::chrono::milliseconds(std::stoll(args.at(1)))), args.at(0) != "held");
  return waited == WaitOutcome::TimedOut ? 0 : waited == WaitOutcome::Stopped ? 1 : 2;
}

TEST(WaitAnyTest, AStopRequestEndsTheWaitEvenOneThatCameFirstUnlessTheWaitHoldsIt) {
  const auto run = [](std::string mode, std::string ms) {
    auto r = run_child({.program = kiv::testing::self_executable().string(),
                        .args = kiv::testing::probe_args("wait-any-after-a-stop", {std::move(mode), std::move(ms)}),
                        .timeout = 60s});
    return !r ? -2 : r->timed_out ? -1 : r->exit_code;
  };
  EXPECT_EQ(run("ends", "3600000"), 1);
  EXPECT_EQ(run("held", "50"), 0);
}

// One look tells which handles have something to read, a closed peer
// counting as something.
TEST(TcpStreamTest, ReadableNowTellsWhichHaveBytes) {
  auto listener = TcpListener::bind_loopback().value();
  auto [quiet_client, quiet] = connected_pair(listener);
  auto [talking_client, talking] = connected_pair(listener);
  auto [leaving_client, leaving] = connected_pair(listener);
  ASSERT_TRUE(talking_client.write_all("x", in(1s)));
  leaving_client.close();
  const std::vector<std::intptr_t> handles{quiet.handle(), talking.handle(), leaving.handle()};
  const std::vector<bool> expected{false, true, true};
  // The byte and the end travel to the other side first.
  ASSERT_TRUE(testing::wait_until([&] { return readable_now(handles) == expected; }));
}

// Bytes given back come before what the socket still holds, and a closed
// stream forgets them.
TEST(TcpStreamTest, UnreadBytesAreReadFirst) {
  auto listener = TcpListener::bind_loopback().value();
  auto [client, server] = connected_pair(listener);
  ASSERT_TRUE(client.write_all("cd", in(1s)));
  server.unread("ab");
  EXPECT_TRUE(server.has_unread());
  std::string got;
  char chunk[8];
  while (got.size() < 4) {
    auto n = server.read_some(chunk, sizeof chunk, in(2s));
    ASSERT_TRUE(n && *n > 0);
    got.append(chunk, *n);
  }
  EXPECT_EQ(got, "abcd");
  server.unread("left");
  server.close();
  EXPECT_FALSE(server.has_unread());
}

// The last bytes of a stream arrive, then its end.
TEST(TcpStreamTest, WriteLastSendsTheBytesThenTheEnd) {
  auto listener = TcpListener::bind_loopback().value();
  auto [client, server] = connected_pair(listener);
  EXPECT_TRUE(server.write_last("bye", in(1s)));
  EXPECT_FALSE(server.is_open());
  EXPECT_EQ(testing::read_until_closed(client), "bye");
}

// A peer's bytes left unread make the close a reset; the last bytes must
// still have reached the peer before it (a receipt after a late withdrawal).
TEST(TcpStreamTest, WriteLastReachesAPeerWhoseBytesWereNeverRead) {
  auto listener = TcpListener::bind_loopback().value();
  auto [client, server] = connected_pair(listener);
  ASSERT_TRUE(client.write_all("x", in(1s)));
  const std::vector<std::intptr_t> handles{server.handle()};
  ASSERT_TRUE(testing::wait_until([&] { return readable_now(handles) == std::vector<bool>{true}; }));
  EXPECT_TRUE(server.write_last("bye", in(1s)));
  EXPECT_EQ(testing::read_until_closed(client), "bye");
}

TEST(TcpListenerTest, WaitWithoutConnectionTimesOutAndAcceptDoesNotBlock) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->wait_acceptable(0ms), WaitOutcome::TimedOut);
  auto start = SteadyClock::now();
  EXPECT_EQ(listener->wait_acceptable(100ms), WaitOutcome::TimedOut);
  EXPECT_GE(SteadyClock::now() - start, 90ms);
  auto accepted = listener->accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), std::errc::resource_unavailable_try_again);
}

// Every socket of the process is close-on-exec, so no child keeps a perch's
// port or a connection open.
TEST(TcpListenerTest, SocketsAreCloseOnExec) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto [client, server] = connected_pair(*listener);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);
}

}  // namespace
}  // namespace kiv::platform
