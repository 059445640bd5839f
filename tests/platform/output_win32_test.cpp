// The Windows half of the output that never waits on its reader, run under
// Wine: the pipe or socket it writes keeps its waiting mode for everyone else
// who holds it, and a write to a reader that reads nothing ends all the same.

#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <string>
#include <thread>

#include "platform/output.hpp"

namespace kiv {
namespace {

// A pipe with a small buffer, its write end made the program's standard
// output while the output layer opens it.
struct OutputPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  OutputPipe() { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 4096)); }
  ~OutputPipe() {
    ::CloseHandle(read);
    ::CloseHandle(write);
  }
  platform::StandardOutput open_output() const {
    HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write);
    auto out = platform::StandardOutput::open();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
    return out;
  }
  std::string read_exactly(std::size_t size) const {
    std::string got(size, '\0');
    for (std::size_t done = 0; done < size;) {
      DWORD n = 0;
      if (!::ReadFile(read, got.data() + done, static_cast<DWORD>(size - done), &n, nullptr)) break;
      done += n;
    }
    return got;
  }
  DWORD waiting_bytes() const {
    DWORD avail = 0;
    ::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr);
    return avail;
  }
};

std::string lettered(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Writes `text` until a write finds no room, and says how much went out.
std::size_t write_until_blocked(platform::StandardOutput& out, std::string_view text) {
  std::size_t sent = 0;
  platform::OutputWrite result = platform::OutputWrite::Written;
  for (int attempt = 0; attempt < 10000 && result == platform::OutputWrite::Written && sent < text.size(); ++attempt) {
    std::size_t written = 0;
    result = out.write_some(text.substr(sent), written);
    sent += written;
  }
  EXPECT_EQ(result, platform::OutputWrite::Blocked);
  return sent;
}

// A line written now goes out whole, and is what the reader reads next.
template <class Reader>
void expect_a_line_goes_out(platform::StandardOutput& out, const Reader& reader) {
  std::size_t written = 0;
  EXPECT_EQ(out.write_some("line\n", written), platform::OutputWrite::Written);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(reader.read_exactly(5), "line\n");
}

// What a successor that inherits the same output, or standard error on the
// same pipe, writes must still go out whole.
TEST(StandardOutputWin32Test, AnotherHandleOfThePipeStillWritesWhole) {
  OutputPipe pipe;
  auto out = pipe.open_output();
  HANDLE other = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), pipe.write, ::GetCurrentProcess(), &other, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  DWORD state = 0;
  ASSERT_TRUE(::GetNamedPipeHandleState(other, &state, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state & PIPE_NOWAIT, 0u);

  const std::string text = lettered(256 * 1024);
  std::string got;
  std::thread reader([&] { got = pipe.read_exactly(text.size()); });
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(other, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  EXPECT_EQ(n, text.size());
  reader.join();
  EXPECT_EQ(got, text);
  ::CloseHandle(other);
  expect_a_line_goes_out(out, pipe);
}

// Against a reader that reads nothing each write ends, having written what
// fit: exactly the bytes it counts are in the pipe. Once the reader has
// read, writing goes on from there.
TEST(StandardOutputWin32Test, AWriteToAReaderThatReadsNothingEndsAndCountsWhatWentOut) {
  OutputPipe pipe;
  auto out = pipe.open_output();
  const std::string text = lettered(1 << 20);
  const std::size_t sent = write_until_blocked(out, text);
  ASSERT_LT(sent, text.size());
  EXPECT_EQ(pipe.waiting_bytes(), sent);
  EXPECT_EQ(pipe.read_exactly(sent), text.substr(0, sent));

  std::size_t written = 0;
  EXPECT_EQ(out.write_some(std::string_view(text).substr(sent, 100), written), platform::OutputWrite::Written);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(pipe.read_exactly(100), text.substr(sent, 100));
}

// A connected pair of loopback sockets in their waiting mode, both with
// small buffers: `write` is made the program's standard output while the
// output layer opens it, `read` is its reader. (A socket handed to a child
// as its standard output is no socket there under Wine, so the sharing is
// shown within this process: the mode is the socket's, whoever holds it.)
struct OutputSocket {
  SOCKET read = INVALID_SOCKET;
  SOCKET write = INVALID_SOCKET;
  OutputSocket() {
    WSADATA data{};
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    write = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int small = 4096;
    ::setsockopt(write, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    EXPECT_EQ(::connect(write, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    read = ::accept(listener, nullptr, nullptr);
    EXPECT_NE(read, INVALID_SOCKET);
    ::closesocket(listener);
  }
  ~OutputSocket() {
    ::closesocket(read);
    ::closesocket(write);
    ::WSACleanup();
  }
  platform::StandardOutput open_output() const {
    HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(write));
    auto out = platform::StandardOutput::open();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
    return out;
  }
  std::string read_exactly(std::size_t size) const {
    std::string got(size, '\0');
    for (std::size_t done = 0; done < size;) {
      const int n = ::recv(read, got.data() + done, static_cast<int>(size - done), 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return got;
  }
  // What another holder of the socket sends in one plain send while the
  // reader reads it: all of it, in the socket's waiting mode.
  void expect_a_plain_send_goes_out_whole(const std::string& text) const {
    std::string got;
    std::thread reader([&] { got = read_exactly(text.size()); });
    const int sent = ::send(write, text.data(), static_cast<int>(text.size()), 0);
    EXPECT_EQ(sent, static_cast<int>(text.size())) << "error " << ::WSAGetLastError();
    // A send cut short ends the reader's wait for the rest.
    if (sent != static_cast<int>(text.size())) ::shutdown(write, SD_SEND);
    reader.join();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
  }
};

// What a successor that inherits the same socket, or standard error on it,
// sends must still go out whole.
TEST(StandardOutputWin32Test, AnotherHolderOfTheSocketStillSendsWhole) {
  OutputSocket socket;
  auto out = socket.open_output();
  socket.expect_a_plain_send_goes_out_whole(lettered(1 << 20));
  expect_a_line_goes_out(out, socket);
}

// A socket to a reader that reads nothing: each write ends, the last ones
// finding no room, and exactly the bytes they count reach the reader, in
// order. Once the reader has read, writing goes on from there.
TEST(StandardOutputWin32Test, ASendToAReaderThatReadsNothingEndsAndCountsWhatWentOut) {
  OutputSocket socket;
  auto out = socket.open_output();
  const std::string text = lettered(16 << 20);
  const std::size_t sent = write_until_blocked(out, text);
  ASSERT_LT(sent, text.size());
  EXPECT_EQ(socket.read_exactly(sent), text.substr(0, sent));

  std::size_t written = 0;
  for (int attempt = 0; attempt < 1000 && written == 0; ++attempt)
    ASSERT_NE(out.write_some(std::string_view(text).substr(sent, 100), written), platform::OutputWrite::Closed);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(socket.read_exactly(100), text.substr(sent, 100));
}

}  // namespace
}  // namespace kiv
