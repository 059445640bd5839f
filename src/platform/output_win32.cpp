#include <windows.h>
#include <winsock2.h>

#include <utility>

#include "platform/output.hpp"
#include "platform/process.hpp"

namespace kiv::platform {

// A pipe is put into its non-waiting mode: a write then takes what fits and
// returns at once. A socket handed over as standard output is sent to with
// its own non-blocking mode. A console or a file is written as it is.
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
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (::SetNamedPipeHandleState(out, &mode, nullptr, nullptr))
      return StandardOutput(static_cast<int>(handle), Kind::OwnDescription);
  }
  return StandardOutput(static_cast<int>(handle), Kind::AsItIs);
}

StandardOutput::StandardOutput(StandardOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_) {}

// The handle is the process's standard output: it stays open.
StandardOutput& StandardOutput::operator=(StandardOutput&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
  }
  return *this;
}

StandardOutput::~StandardOutput() = default;

OutputWrite StandardOutput::write_some(std::string_view bytes, std::size_t& written) {
  written = 0;
  if (bytes.empty()) return OutputWrite::Written;
  if (fd_ == -1) return OutputWrite::Closed;
  // At most this much at once: a pipe without waiting takes a write whole
  // or not at all, so a piece larger than its buffer would never go.
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kind_ == Kind::OwnDescription ? 4096 : 1 << 30));
  if (kind_ == Kind::Socket) {
    const int n = ::send(static_cast<SOCKET>(fd_), bytes.data(), static_cast<int>(piece), 0);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return OutputWrite::Written;
    }
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? OutputWrite::Blocked : OutputWrite::Closed;
  }
  DWORD n = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)), bytes.data(), piece, &n, nullptr))
    return OutputWrite::Closed;
  if (n == 0) return OutputWrite::Blocked;
  written = n;
  return OutputWrite::Written;
}

}  // namespace kiv::platform
