#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/output.hpp"
#include "platform/process.hpp"

namespace kiv::platform {

StandardOutput StandardOutput::open() {
  ignore_broken_pipes();
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return StandardOutput(STDOUT_FILENO, Kind::AsItIs, OutputReader::Keeper);
  if (S_ISSOCK(st.st_mode)) return StandardOutput(STDOUT_FILENO, Kind::Socket, OutputReader::Host);
  const OutputReader reader = S_ISFIFO(st.st_mode) ? OutputReader::Program : OutputReader::Keeper;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Opening the file again makes a description of its own, whose mode
    // nobody else sees; setting the shared one non-blocking would surprise
    // every other process writing to the same pipe or terminal.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return StandardOutput(fd, Kind::OwnDescription, reader);
  }
  return StandardOutput(STDOUT_FILENO, Kind::AsItIs, reader);
}

// A description of its own needs no writer thread here.
void StandardOutput::WriterDeleter::operator()(Writer*) const {}

StandardOutput::StandardOutput(StandardOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      reader_(other.reader_),
      writer_(std::move(other.writer_)) {}

StandardOutput& StandardOutput::operator=(StandardOutput&& other) noexcept {
  if (this != &other) {
    if (kind_ == Kind::OwnDescription && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    reader_ = other.reader_;
    writer_ = std::move(other.writer_);
  }
  return *this;
}

StandardOutput::~StandardOutput() {
  if (kind_ == Kind::OwnDescription && fd_ >= 0) ::close(fd_);
}

OutputWrite StandardOutput::write_some(std::string_view bytes, std::size_t& written) {
  written = 0;
  if (bytes.empty()) return OutputWrite::Written;
  for (;;) {
    const ssize_t n = kind_ == Kind::Socket
                          ? ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return OutputWrite::Written;
    }
    if (errno == EINTR && !stop_requested()) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return OutputWrite::Blocked;
    return OutputWrite::Closed;
  }
}

std::optional<std::size_t> StandardOutput::unread_bytes() const {
  if (reader_ != OutputReader::Program) return std::nullopt;
  // A pipe keeps what its reader left behind until its last writer closes it.
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

std::optional<bool> StandardOutput::holds_unread() const {
  if (kind_ != Kind::Socket) {
    const std::optional<std::size_t> unread = unread_bytes();
    if (!unread) return std::nullopt;
    return *unread > 0;
  }
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return std::nullopt;
  // What a Unix socket's reader has not read yet is still charged to its
  // writer: the count falls to nothing only once the reader has read it all.
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return queued > 0;
}

}  // namespace kiv::platform
