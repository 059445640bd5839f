#include "transport/listener.hpp"

#include <algorithm>
#include <utility>

#include "base/id_validate.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "transport/registry.hpp"

namespace kiv {
namespace {

using platform::Deadline;
using platform::SteadyClock;

// How many waiting connections one round takes, so that a flood of them
// cannot keep the loop from the rest of its work.
constexpr std::size_t ACCEPTS_PER_ROUND = 256;

}  // namespace

Listener::Listener(std::string id, std::filesystem::path kivery_root, std::filesystem::path info_path,
                   std::uint32_t accept_timeout_ms, platform::TcpListener socket, sqlite::Database registry)
    : id_(std::move(id)),
      kivery_root_(std::move(kivery_root)),
      info_path_(std::move(info_path)),
      accept_timeout_ms_(accept_timeout_ms),
      socket_(std::move(socket)),
      registry_(std::move(registry)),
      registry_file_(platform::file_identity(kivery_root_ / REGISTRY_FILE_NAME)) {}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      kivery_root_(std::move(other.kivery_root_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      socket_(std::move(other.socket_)),
      disarmed_(other.disarmed_),
      registered_(other.registered_),
      registry_(std::move(other.registry_)),
      registry_file_(other.registry_file_),
      open_(std::move(other.open_)),
      whole_(std::move(other.whole_)) {
  // The moved-from shell must not unregister the perch it no longer owns.
  other.disarmed_ = true;
}

Result<Listener, std::string> Listener::bind(std::string_view id, std::chrono::milliseconds accept_timeout) {
  if (!validate_id_chars(id))
    return Err{"invalid perch id '" + std::string(id) + "': must match [A-Za-z0-9_-]+"};
  auto kivery = kivery_dir();
  if (!kivery) return Err{kivery.error().message};
  std::filesystem::path info_path = *kivery / id / "info.json";
  auto socket = platform::TcpListener::bind_loopback();
  if (!socket) return Err{"Failed to bind TCP listener: " + socket.error().message()};
  auto local = socket->local_address();
  if (!local) return Err{"Failed to get local address: " + local.error().message()};
  auto registry = register_agent_keeping(id, *local, *kivery);
  if (!registry) return Err{"Failed to register address: " + registry.error().message};
  auto ms = std::clamp<std::chrono::milliseconds::rep>(accept_timeout.count(), 0, UINT32_MAX);
  return Listener(std::string(id), std::move(*kivery), std::move(info_path), static_cast<std::uint32_t>(ms),
                  std::move(*socket), std::move(*registry));
}

Listener::~Listener() {
  if (disarmed_) return;
  unregister();
  mark_info_busy(info_path_);
}

void Listener::unregister() {
  if (!registered_ || disarmed_) return;
  registered_ = false;
  // On the connection kept from the start while the registry is still the
  // file it opened (which cannot hand its identity to another file while the
  // connection holds it open); through the path when the file was replaced,
  // so that the removal lands where senders now look.
  if (registry_ && registry_file_ && platform::file_identity(kivery_root_ / REGISTRY_FILE_NAME) == registry_file_)
    (void)unregister_agent_on(*registry_, id_);
  else
    (void)unregister_agent(id_, kivery_root_);
  registry_.reset();
}

Deadline Listener::round_end(Deadline deadline) const {
  const auto accept_timeout = std::chrono::milliseconds(accept_timeout_ms_.value_or(DEFAULT_ACCEPT_TIMEOUT_MS));
  return std::min(deadline, SteadyClock::now() + accept_timeout);
}

platform::WaitOutcome Listener::wait(Deadline deadline, std::optional<std::intptr_t> writable, bool stoppable) {
  if (!whole_.empty()) return platform::WaitOutcome::Ready;
  Deadline until = round_end(deadline);
  std::vector<platform::WaitItem> items;
  items.reserve(open_.size() + 2);
  items.push_back({socket_.handle(), true, false});
  for (const Incoming& c : open_) {
    items.push_back({c.stream.handle(), true, false});
    until = std::min(until, c.deadline);
  }
  if (writable) items.push_back({*writable, false, true});
  return platform::wait_any(items, until, stoppable);
}

void Listener::collect() {
  accept_waiting();
  const Deadline now = SteadyClock::now();
  std::erase_if(open_, [&](Incoming& c) { return now >= c.deadline || !read_arrived(c); });
}

std::vector<ReceivedFrame> Listener::take_frames() {
  collect();
  std::vector<ReceivedFrame> frames(std::make_move_iterator(whole_.begin()), std::make_move_iterator(whole_.end()));
  whole_.clear();
  return frames;
}

bool Listener::busy() const {
  return !open_.empty() || !whole_.empty() ||
         socket_.wait_acceptable(std::chrono::milliseconds(0)) == platform::WaitOutcome::Ready;
}

void Listener::accept_waiting() {
  std::vector<platform::TcpStream> taken;
  while (taken.size() < ACCEPTS_PER_ROUND) {
    auto stream = socket_.accept();
    if (!stream) break;
    taken.push_back(std::move(*stream));
  }
  if (taken.empty()) return;
  // Only the perch's own user may print into its session. The kernel is
  // asked about the whole round at once.
  std::vector<const platform::TcpStream*> asked;
  asked.reserve(taken.size());
  for (const platform::TcpStream& stream : taken) asked.push_back(&stream);
  const std::vector<bool> own = platform::peers_are_own_user(asked);
  const Deadline deadline = frame_deadline(FRAME_IO_TIMEOUT);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (!own[i]) continue;
    open_.push_back(Incoming{std::move(taken[i]), FrameReader{}, deadline});
    make_room();
  }
}

void Listener::make_room() {
  while (open_.size() > MAX_OPEN_CONNECTIONS) {
    // The oldest that has sent nothing, else the oldest of all.
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (!it->reader.received_any() && (oldest == open_.end() || it->deadline < oldest->deadline)) oldest = it;
    if (oldest == open_.end())
      oldest = std::min_element(open_.begin(), open_.end(),
                                [](const Incoming& a, const Incoming& b) { return a.deadline < b.deadline; });
    open_.erase(oldest);
  }
}

bool Listener::read_arrived(Incoming& c) {
  char chunk[64 * 1024];
  for (;;) {
    // All that has arrived, up to the buffer's size: a frame's length and
    // payload are taken in one call.
    auto got = c.stream.read_some(chunk, sizeof chunk, SteadyClock::now());
    if (!got) return got.error() == std::errc::timed_out;  // nothing more yet; any other error ends it
    if (*got == 0) return false;                           // closed before the frame was whole
    std::string_view bytes(chunk, *got);
    switch (c.reader.take(bytes)) {
      case FrameReader::State::Incomplete: continue;
      case FrameReader::State::Invalid: return false;
      case FrameReader::State::Whole: {
        // What came after the frame (the sender's withdrawal) is not the
        // frame's: it is read again from the connection.
        c.stream.unread(bytes);
        const std::uint16_t port = c.stream.peer_port().value_or(0);
        whole_.push_back(ReceivedFrame{c.reader.take_payload(), std::move(c.stream), port});
        return false;
      }
    }
  }
}

std::optional<ReceivedFrame> Listener::recv_frame_until(Deadline deadline) {
  const Deadline until = round_end(deadline);
  for (;;) {
    collect();
    if (!whole_.empty()) {
      ReceivedFrame frame = std::move(whole_.front());
      whole_.pop_front();
      return frame;
    }
    if (SteadyClock::now() >= until || wait(until) != platform::WaitOutcome::Ready) return std::nullopt;
  }
}

std::optional<std::string> Listener::recv_blocking_until(Deadline deadline) {
  auto frame = recv_frame_until(deadline);
  if (!frame) return std::nullopt;
  acknowledge_frame(*frame);
  return std::move(frame->payload);
}

void acknowledge_frame(ReceivedFrame& frame) {
  (void)write_receipt_and_close(frame.connection, frame_deadline(FRAME_IO_TIMEOUT));
}

}  // namespace kiv
