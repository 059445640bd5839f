#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <utility>

#include "platform/output.hpp"
#include "platform/process.hpp"

namespace kiv::platform {

// The pipe's mode belongs to the pipe, not to this handle: its non-waiting
// mode would reach every process that shares it (a successor that inherits
// the same output, standard error when it is the same pipe), whose writes
// would then come out short. So the pipe is left waiting, and the writes are
// made on a thread of this output; a write that has not ended by the time
// the caller may wait is called off, and what it wrote by then counts.
struct StandardOutput::Writer {
  HANDLE pipe = nullptr;
  HANDLE thread = nullptr;
  HANDLE start = nullptr;  // a write is asked for (or the end, with `quit`)
  HANDLE done = nullptr;   // the asked-for write has returned
  const char* data = nullptr;
  DWORD size = 0;
  DWORD written = 0;
  DWORD error = 0;
  bool quit = false;

  static DWORD WINAPI loop(void* arg);
  void close_events() const {
    if (start != nullptr) ::CloseHandle(start);
    if (done != nullptr) ::CloseHandle(done);
  }
};

namespace {

// How long a write may wait for its reader before it is called off: long
// enough that a pipe with room is never cut short, short enough that the
// loop which serves the senders meanwhile is not held up.
constexpr DWORD ROOM_WAIT_MS = 10;
// At most this much at once: what a reader takes in one go.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

}  // namespace

DWORD WINAPI StandardOutput::Writer::loop(void* arg) {
  auto& w = *static_cast<Writer*>(arg);
  for (;;) {
    if (::WaitForSingleObject(w.start, INFINITE) != WAIT_OBJECT_0 || w.quit) return 0;
    w.written = 0;
    w.error = ::WriteFile(w.pipe, w.data, w.size, &w.written, nullptr) ? 0 : ::GetLastError();
    ::SetEvent(w.done);
  }
}

void StandardOutput::WriterDeleter::operator()(Writer* w) const {
  w->quit = true;
  ::SetEvent(w->start);
  // The thread waits for the next write between calls: it ends at once. One
  // that somehow does not is left its memory rather than freed under it.
  if (::WaitForSingleObject(w->thread, 5000) != WAIT_OBJECT_0) return;
  ::CloseHandle(w->thread);
  w->close_events();
  delete w;
}

// A pipe is written by a thread of this output (above). A socket handed over
// as standard output is sent to with its own non-blocking mode. A console or
// a file is written as it is.
StandardOutput StandardOutput::open() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return StandardOutput(-1, Kind::AsItIs);
  const auto handle = reinterpret_cast<std::intptr_t>(out);
  if (::GetFileType(out) == FILE_TYPE_PIPE) {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
      u_long on = 1;
      ::ioctlsocket(static_cast<SOCKET>(handle), FIONBIO, &on);
      return StandardOutput(static_cast<int>(handle), Kind::Socket);
    }
    auto* w = new Writer;
    w->pipe = out;
    w->start = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w->done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (w->start != nullptr && w->done != nullptr)
      w->thread = ::CreateThread(nullptr, 64 * 1024, Writer::loop, w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (w->thread != nullptr) {
      StandardOutput output(static_cast<int>(handle), Kind::OwnDescription);
      output.writer_.reset(w);
      return output;
    }
    w->close_events();
    delete w;
  }
  return StandardOutput(static_cast<int>(handle), Kind::AsItIs);
}

StandardOutput::StandardOutput(StandardOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), writer_(std::move(other.writer_)) {}

// The handle is the process's standard output: it stays open.
StandardOutput& StandardOutput::operator=(StandardOutput&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    writer_ = std::move(other.writer_);
  }
  return *this;
}

StandardOutput::~StandardOutput() = default;

OutputWrite StandardOutput::write_some(std::string_view bytes, std::size_t& written) {
  written = 0;
  if (bytes.empty()) return OutputWrite::Written;
  if (fd_ == -1) return OutputWrite::Closed;
  if (kind_ == Kind::Socket) {
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int n = ::send(static_cast<SOCKET>(fd_), bytes.data(), piece, 0);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return OutputWrite::Written;
    }
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? OutputWrite::Blocked : OutputWrite::Closed;
  }
  if (writer_) {
    Writer& w = *writer_;
    w.data = bytes.data();
    w.size = static_cast<DWORD>(std::min(bytes.size(), PIECE_BYTES));
    ::SetEvent(w.start);
    // Called off while it waits for room. A call-off that comes before the
    // thread is inside the write finds nothing to call off: it is repeated
    // until the write has returned.
    if (::WaitForSingleObject(w.done, ROOM_WAIT_MS) != WAIT_OBJECT_0)
      do ::CancelSynchronousIo(w.thread);
      while (::WaitForSingleObject(w.done, ROOM_WAIT_MS) != WAIT_OBJECT_0);
    written = w.written;
    if (w.error != 0 && w.error != ERROR_OPERATION_ABORTED) return OutputWrite::Closed;
    return written > 0 ? OutputWrite::Written : OutputWrite::Blocked;
  }
  DWORD n = 0;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
  if (!::WriteFile(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), bytes.data(), piece, &n, nullptr))
    return OutputWrite::Closed;
  written = n;
  return n > 0 ? OutputWrite::Written : OutputWrite::Blocked;
}

}  // namespace kiv::platform
