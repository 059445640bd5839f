// The Windows half of the output that never waits on its reader, run under
// Wine: the pipe it writes keeps its waiting mode for everyone else who
// holds it, and a write to a reader that reads nothing ends all the same.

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

  std::size_t written = 0;
  EXPECT_EQ(out.write_some("line\n", written), platform::OutputWrite::Written);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(pipe.read_exactly(5), "line\n");
}

// Against a reader that reads nothing each write ends, having written what
// fit: exactly the bytes it counts are in the pipe. Once the reader has
// read, writing goes on from there.
TEST(StandardOutputWin32Test, AWriteToAReaderThatReadsNothingEndsAndCountsWhatWentOut) {
  OutputPipe pipe;
  auto out = pipe.open_output();
  const std::string text = lettered(1 << 20);
  std::size_t sent = 0;
  platform::OutputWrite result = platform::OutputWrite::Written;
  for (int attempt = 0; attempt < 10000 && result == platform::OutputWrite::Written && sent < text.size(); ++attempt) {
    std::size_t written = 0;
    result = out.write_some(std::string_view(text).substr(sent), written);
    sent += written;
  }
  ASSERT_EQ(result, platform::OutputWrite::Blocked);
  ASSERT_LT(sent, text.size());
  EXPECT_EQ(pipe.waiting_bytes(), sent);
  EXPECT_EQ(pipe.read_exactly(sent), text.substr(0, sent));

  std::size_t written = 0;
  EXPECT_EQ(out.write_some(std::string_view(text).substr(sent, 100), written), platform::OutputWrite::Written);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(pipe.read_exactly(100), text.substr(sent, 100));
}

}  // namespace
}  // namespace kiv
