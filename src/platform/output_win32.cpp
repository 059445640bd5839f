#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/output.hpp"
#include "platform/process.hpp"

namespace kiv::platform {

// A pipe's mode, and a socket's, belong to the pipe or the socket, not to
// this handle: the non-waiting mode would reach every process that shares
// it (a successor that inherits the same output, standard error when it is
// the same pipe or socket), whose writes would then come out short or fail.
// So each keeps its waiting mode, and this output's writer never waits long
// on it:
// - a pipe is written by a thread of the writer; a write that has not ended
//   by the time the caller may wait is called off, and what it wrote by then
//   counts;
// - a socket is sent to only once it has room, by an overlapped send of a
//   copy that the writer keeps. A send that still finds no room is not
//   called off (a send called off on a connection may end the connection,
//   which others share): its bytes count as written, as the bytes in a
//   socket's buffer do, and the next write waits for it to end first.
struct StandardOutput::Writer {
  // The pipe's writer.
  HANDLE pipe = nullptr;
  HANDLE thread = nullptr;
  HANDLE start = nullptr;  // a write is asked for (or the end, with `quit`)
  HANDLE done = nullptr;   // the asked-for write has returned
  const char* data = nullptr;
  DWORD size = 0;
  DWORD written = 0;
  DWORD error = 0;
  bool quit = false;

  // The socket's sender.
  SOCKET socket = INVALID_SOCKET;
  WSAOVERLAPPED sent{};  // its event is set when the send under way ends
  std::string sending;   // the bytes of that send, kept until it ends
  bool under_way = false;
  bool failed = false;  // a send ended without all its bytes

  static DWORD WINAPI loop(void* arg);
  OutputWrite write_pipe(std::string_view bytes, std::size_t& out);
  OutputWrite send(std::string_view bytes, std::size_t& out);
  bool send_ended(DWORD wait_ms);
  void close_events() const {
    if (start != nullptr) ::CloseHandle(start);
    if (done != nullptr) ::CloseHandle(done);
    if (sent.hEvent != nullptr) ::CloseHandle(sent.hEvent);
  }
};

namespace {

// How long a write may wait for its reader before it is called off: long
// enough that a pipe with room is never cut short, short enough that the
// loop which serves the senders meanwhile is not held up.
constexpr DWORD ROOM_WAIT_MS = 10;
// At most this much at once: what a reader takes in one go.
constexpr std::size_t PIECE_BYTES = 64 * 1024;
// How long the output, when it is let go, waits for its last write to end.
constexpr DWORD END_WAIT_MS = 5000;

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

OutputWrite StandardOutput::Writer::write_pipe(std::string_view bytes, std::size_t& out) {
  data = bytes.data();
  size = static_cast<DWORD>(std::min(bytes.size(), PIECE_BYTES));
  ::SetEvent(start);
  // Called off while it waits for room. A call-off that comes before the
  // thread is inside the write finds nothing to call off: it is repeated
  // until the write has returned.
  if (::WaitForSingleObject(done, ROOM_WAIT_MS) != WAIT_OBJECT_0)
    do ::CancelSynchronousIo(thread);
    while (::WaitForSingleObject(done, ROOM_WAIT_MS) != WAIT_OBJECT_0);
  out = written;
  if (error != 0 && error != ERROR_OPERATION_ABORTED) return OutputWrite::Closed;
  return written > 0 ? OutputWrite::Written : OutputWrite::Blocked;
}

// Whether no send is under way any more, after waiting at most `wait_ms` for
// the one that is.
bool StandardOutput::Writer::send_ended(DWORD wait_ms) {
  if (!under_way) return true;
  if (::WaitForSingleObject(sent.hEvent, wait_ms) != WAIT_OBJECT_0) return false;
  DWORD n = 0, flags = 0;
  failed = !::WSAGetOverlappedResult(socket, &sent, &n, FALSE, &flags) || n != sending.size();
  under_way = false;
  return true;
}

OutputWrite StandardOutput::Writer::send(std::string_view bytes, std::size_t& out) {
  if (!send_ended(ROOM_WAIT_MS)) return OutputWrite::Blocked;
  if (failed) return OutputWrite::Closed;
  // Sent to only when it has room: the send then ends at once, whole.
  WSAPOLLFD look{socket, POLLWRNORM, 0};
  const int ready = ::WSAPoll(&look, 1, 0);
  if (ready < 0) return OutputWrite::Closed;
  if (ready == 0) return OutputWrite::Blocked;
  sending.assign(bytes.substr(0, PIECE_BYTES));
  WSABUF buffer{static_cast<ULONG>(sending.size()), sending.data()};
  const HANDLE event = sent.hEvent;
  sent = WSAOVERLAPPED{};
  sent.hEvent = event;
  ::ResetEvent(event);
  DWORD n = 0;
  if (::WSASend(socket, &buffer, 1, &n, 0, &sent, nullptr) == 0) {
    out = n;
    return n > 0 ? OutputWrite::Written : OutputWrite::Blocked;
  }
  if (::WSAGetLastError() != WSA_IO_PENDING) return OutputWrite::Closed;
  // Another writer of the socket filled it first: the send goes out as the
  // reader makes room, and its bytes are ours until then.
  under_way = true;
  out = sending.size();
  return OutputWrite::Written;
}

void StandardOutput::WriterDeleter::operator()(Writer* w) const {
  if (w->socket != INVALID_SOCKET) {
    // A send still under way writes into the writer: its memory is left to
    // it.
    if (!w->send_ended(END_WAIT_MS)) return;
    w->close_events();
    delete w;
    return;
  }
  w->quit = true;
  ::SetEvent(w->start);
  // The thread waits for the next write between calls: it ends at once. One
  // that somehow does not is left its memory rather than freed under it.
  if (::WaitForSingleObject(w->thread, END_WAIT_MS) != WAIT_OBJECT_0) return;
  ::CloseHandle(w->thread);
  w->close_events();
  delete w;
}

// A pipe or a socket is written by a writer of this output (above). A
// console or a file is written as it is.
StandardOutput StandardOutput::open() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return StandardOutput(-1, Kind::AsItIs, OutputReader::Keeper);
  const auto handle = reinterpret_cast<std::intptr_t>(out);
  // A pipe and a socket alike are pipes to GetFileType.
  const OutputReader reader = ::GetFileType(out) == FILE_TYPE_PIPE ? OutputReader::Host : OutputReader::Keeper;
  if (reader == OutputReader::Host) {
    // A socket is known as one only once Winsock has started (for the life
    // of the process, as the socket layer starts it).
    WSADATA winsock{};
    (void)::WSAStartup(MAKEWORD(2, 2), &winsock);
    auto* w = new Writer;
    int type = 0;
    int len = sizeof type;
    const bool socket =
        ::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
    bool ready = false;
    if (socket) {
      w->socket = static_cast<SOCKET>(handle);
      w->sent.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ready = w->sent.hEvent != nullptr;
    } else {
      w->pipe = out;
      w->start = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
      w->done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (w->start != nullptr && w->done != nullptr)
        w->thread = ::CreateThread(nullptr, 64 * 1024, Writer::loop, w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      ready = w->thread != nullptr;
    }
    if (ready) {
      StandardOutput output(static_cast<int>(handle), socket ? Kind::Socket : Kind::OwnDescription, reader);
      output.writer_.reset(w);
      return output;
    }
    w->close_events();
    delete w;
  }
  return StandardOutput(static_cast<int>(handle), Kind::AsItIs, reader);
}

StandardOutput::StandardOutput(StandardOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      reader_(other.reader_),
      writer_(std::move(other.writer_)) {}

// The handle is the process's standard output: it stays open.
StandardOutput& StandardOutput::operator=(StandardOutput&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    reader_ = other.reader_;
    writer_ = std::move(other.writer_);
  }
  return *this;
}

StandardOutput::~StandardOutput() = default;

OutputWrite StandardOutput::write_some(std::string_view bytes, std::size_t& written) {
  written = 0;
  if (bytes.empty()) return OutputWrite::Written;
  if (fd_ == -1) return OutputWrite::Closed;
  if (writer_) return writer_->socket != INVALID_SOCKET ? writer_->send(bytes, written)
                                                         : writer_->write_pipe(bytes, written);
  DWORD n = 0;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
  if (!::WriteFile(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), bytes.data(), piece, &n, nullptr))
    return OutputWrite::Closed;
  written = n;
  return n > 0 ? OutputWrite::Written : OutputWrite::Blocked;
}

// A pipe's writer is not told here how much its reader has left unread.
std::optional<std::size_t> StandardOutput::unread_bytes() const { return std::nullopt; }
std::optional<bool> StandardOutput::holds_unread() const { return std::nullopt; }

}  // namespace kiv::platform
