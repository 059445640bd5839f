// The Windows half of the socket layer, run under Wine: Winsock on the
// loopback interface with WSAPoll and deadlines, and the listener's peer
// check by the owning process of the connection's other end.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gmock/gmock.h>
#include <thread>

#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/probes_win32.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using platform::SteadyClock;

// Whether the TCP table names this process as the owner of the connection
// whose local end is `port`: Wine's does not (it has no owning process).
bool tcp_table_names_owners(std::uint16_t port) {
  std::vector<unsigned char> buffer(1 << 16);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
      return table->table[i].dwOwningPid == ::GetCurrentProcessId();
  return false;
}

std::string read_exactly(platform::TcpStream& stream, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = stream.read_some(out.data() + got, n - got, SteadyClock::now() + 60s);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(SocketWin32Test, BytesTravelBothWaysAndTheStreamEndIsSeen) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->is_loopback());
  EXPECT_NE(address->port, 0);

  auto client = platform::TcpStream::connect(*address, 10s);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ(listener->wait_acceptable(60000ms), platform::WaitOutcome::Ready);
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->peer_port(), client->local_port());

  const std::string frame(100000, 'f');
  std::thread writer([&] { ASSERT_TRUE(client->write_last(frame, SteadyClock::now() + 60s)); });
  EXPECT_EQ(read_exactly(*server, frame.size()), frame);
  writer.join();
  char byte = 0;
  auto end = server->read_some(&byte, 1, SteadyClock::now() + 60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(SocketWin32Test, AReadWithNothingToReadEndsAtItsDeadline) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto client = platform::TcpStream::connect(*listener->local_address(), 10s);
  ASSERT_TRUE(client);
  char byte = 0;
  auto read = client->read_some(&byte, 1, SteadyClock::now() + 100ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::timed_out);
  EXPECT_EQ(listener->wait_acceptable(0ms), platform::WaitOutcome::Ready);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(platform::wait_any({{server->handle(), true, false}}, SteadyClock::now() + 50ms),
            platform::WaitOutcome::TimedOut);
  EXPECT_EQ(platform::readable_now({server->handle()}), std::vector<bool>{false});
}

TEST(SocketWin32Test, NoListenerRefusesAndOnlyLoopbackIsTried) {
  platform::SocketAddress closed;
  {
    auto listener = platform::TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    closed = *listener->local_address();
  }
  auto refused = platform::TcpStream::connect(closed, 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
  auto outside = platform::TcpStream::connect(platform::SocketAddress{{10, 0, 0, 1}, 4242}, 1s);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), std::errc::address_not_available);
}

// The other end of a connection from this process, and from a child of it,
// belongs to a process of this user; where the system does not say whose an
// end is, every connection is refused.
TEST(SocketWin32Test, ThePeerCheckFindsTheOwningProcessOfTheOtherEnd) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  const auto address = *listener->local_address();
  auto own = platform::TcpStream::connect(address, 10s);
  ASSERT_TRUE(own);
  ASSERT_EQ(listener->wait_acceptable(60000ms), platform::WaitOutcome::Ready);
  auto from_own = listener->accept();
  ASSERT_TRUE(from_own);

  platform::ChildSpec spec;
  spec.program = testing::test_program().string();
  spec.args = testing::probe_args("connect", {address.to_string()});
  auto child = platform::LineChild::start(spec);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(2min), "connected");
  ASSERT_EQ(listener->wait_acceptable(60000ms), platform::WaitOutcome::Ready);
  auto from_child = listener->accept();
  ASSERT_TRUE(from_child);

  if (!tcp_table_names_owners(*own->local_port())) {
    // Whose the other end is cannot be told, so no one is let in.
    EXPECT_EQ(platform::peers_are_own_user({&*from_own, &*from_child}), (std::vector<bool>{false, false}));
    child->signal(platform::Signal::Kill);
    (void)child->wait(2min);
    GTEST_SKIP() << "this system's TCP table does not name the process that owns a connection (Wine): "
                    "only the refusal of unknown owners was tested";
  }
  EXPECT_EQ(platform::peers_are_own_user({&*from_own, &*from_child}), (std::vector<bool>{true, true}));
  // A stream whose other end has gone has no owner to be told.
  own->close();
  child->signal(platform::Signal::Kill);
  (void)child->wait(2min);
  EXPECT_EQ(platform::peers_are_own_user({&*from_own}), std::vector<bool>{false});
}

}  // namespace
}  // namespace kiv
