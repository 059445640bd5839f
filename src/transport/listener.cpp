#include "transport/listener.hpp"

#include <algorithm>
#include <utility>

#include "base/id_validate.hpp"
#include "platform/atomic_write.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"

namespace kiv {

Listener::Listener(std::string id, std::filesystem::path kivery_root, std::filesystem::path info_path,
                   std::uint32_t accept_timeout_ms, platform::TcpListener socket)
    : id_(std::move(id)),
      kivery_root_(std::move(kivery_root)),
      info_path_(std::move(info_path)),
      accept_timeout_ms_(accept_timeout_ms),
      socket_(std::move(socket)) {}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      kivery_root_(std::move(other.kivery_root_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      socket_(std::move(other.socket_)),
      disarmed_(other.disarmed_) {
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
  if (auto r = register_agent(id, *local, *kivery); !r) return Err{"Failed to register address: " + r.error().message};
  auto ms = std::clamp<std::chrono::milliseconds::rep>(accept_timeout.count(), 0, UINT32_MAX);
  return Listener(std::string(id), std::move(*kivery), std::move(info_path), static_cast<std::uint32_t>(ms),
                  std::move(*socket));
}

Listener::~Listener() {
  if (disarmed_) return;
  (void)unregister_agent(id_, kivery_root_);
  mark_info_busy(info_path_);
}

std::optional<std::string> Listener::recv_blocking_until(platform::Deadline deadline) {
  auto frame = recv_frame_until(deadline);
  if (!frame) return std::nullopt;
  acknowledge_frame(*frame);
  return std::move(frame->payload);
}

std::optional<std::string> Listener::accept_one() {
  auto frame = accept_frame();
  if (!frame) return std::nullopt;
  acknowledge_frame(*frame);
  return std::move(frame->payload);
}

std::optional<ReceivedFrame> Listener::recv_frame_until(platform::Deadline deadline) {
  const std::int64_t base = accept_timeout_ms_.value_or(DEFAULT_ACCEPT_TIMEOUT_MS);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::SteadyClock::now()).count();
  const std::int64_t wait = std::min<std::int64_t>({std::max<std::int64_t>(left, 0), INT32_MAX, base});
  if (!wait_readable(socket_, static_cast<std::int32_t>(wait))) return std::nullopt;
  return accept_frame();
}

std::optional<ReceivedFrame> Listener::accept_frame() {
  auto stream = socket_.accept();
  if (!stream) return std::nullopt;
  auto payload = read_message(*stream, platform::SteadyClock::now() + FRAME_IO_TIMEOUT);
  if (!payload) return std::nullopt;  // closed unanswered: the sender keeps the message
  return ReceivedFrame{std::move(*payload), std::move(*stream)};
}

void acknowledge_frame(ReceivedFrame& frame) {
  (void)write_receipt(frame.connection, platform::SteadyClock::now() + FRAME_IO_TIMEOUT);
  frame.connection.close();
}

bool wait_readable(const platform::TcpListener& socket, std::int32_t timeout_ms) {
  return socket.wait_acceptable(std::chrono::milliseconds(std::max(timeout_ms, 0))) ==
         platform::WaitOutcome::Ready;
}


}  // namespace kiv
