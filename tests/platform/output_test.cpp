#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/output.hpp"

namespace kiv::platform {
namespace {

// Two ends of a channel: the writing one becomes standard output, the other
// (absent for a file) is its reader.
struct Ends {
  int write = -1;
  int read = -1;
};

Ends unix_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

Ends pipe_pair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[1], fds[0]};
}

Ends tcp_pair() {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  Ends ends;
  if (listening >= 0 && ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listening, 1) == 0 && ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    ends.write = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(ends.write, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      ends.read = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listening >= 0) ::close(listening);
  return ends;
}

Ends file() {
  std::FILE* f = std::tmpfile();
  return {f ? ::dup(::fileno(f)) : -1, -1};
}

// What the output says of its reader before a write, after it, and once the
// reader has read it all.
struct Told {
  std::optional<bool> before, written, read;
};

Told told_by(const Ends& ends) {
  // Standard output is the test's own again before anything is checked: a
  // failure's message must not go into the channel.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends.write, STDOUT_FILENO);
  Told told;
  {
    StandardOutput out = StandardOutput::open();
    told.before = out.holds_unread();
    std::size_t written = 0;
    (void)out.write_some("line\n", written);
    told.written = out.holds_unread();
    char block[16];
    for (std::size_t got = 0; ends.read >= 0 && got < written;) {
      const ssize_t n = ::read(ends.read, block, sizeof block);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    told.read = out.holds_unread();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return told;
}

// A Unix socket (Claude Code's Monitor reads its command through one) and a
// pipe tell whether their reader has read everything; a TCP socket, whose
// count is of bytes the other system has not acknowledged, and a file do not.
TEST(StandardOutputTest, AUnixSocketAndAPipeTellWhetherTheirReaderHasReadEverything) {
  const struct {
    const char* name;
    std::function<Ends()> make;
    bool tells;
  } cases[] = {
      {"a Unix socket", unix_socket_pair, true},
      {"a pipe", pipe_pair, true},
      {"a TCP socket", tcp_pair, false},
      {"a file", file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ends ends = c.make();
    ASSERT_GE(ends.write, 0);
    const Told told = told_by(ends);
    if (c.tells) {
      EXPECT_EQ(told.before, false);
      EXPECT_EQ(told.written, true);
      EXPECT_EQ(told.read, false);
    } else {
      EXPECT_EQ(told.before, std::nullopt);
      EXPECT_EQ(told.written, std::nullopt);
      EXPECT_EQ(told.read, std::nullopt);
    }
    ::close(ends.write);
    if (ends.read >= 0) ::close(ends.read);
  }
}

}  // namespace
}  // namespace kiv::platform
