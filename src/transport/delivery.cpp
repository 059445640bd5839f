#include "transport/delivery.hpp"

#include <chrono>
#include <filesystem>

#include "base/id_validate.hpp"
#include "platform/clock.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

DeliveryResult spool_fallback(const Addressee& a, std::string_view body) {
  auto stored = spool_message_at(a.perch, a.sender(), body);
  if (!stored) return {DeliveryOutcome::Failed, stored.error().message};
  return {DeliveryOutcome::Spooled, {}};
}

// A dead listener leaves its row behind; drop it so later senders go
// straight to the spool. Only that row: a successor may have registered
// since the pid was read.
void forget_if_dead(std::string_view to, std::optional<std::uint32_t> pid, const fs::path& kivery) {
  if (pid && !is_process_alive(*pid)) (void)unregister_agent_if_pid(to, *pid, kivery);
}

// The loopback address of a registered listener (nothing else is ever
// connected to).
std::optional<platform::SocketAddress> loopback_address(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto address = platform::SocketAddress::parse(*text);
  if (!address || !address->is_loopback()) return std::nullopt;
  return address;
}

}  // namespace

Result<Addressee, perch_path::ResolveError> address_message(std::string_view to, std::string_view from) {
  using perch_path::ResolveError;
  auto target = validate_perch_id(to);
  if (!target) return Err{ResolveError{ResolveError::Kind::InvalidId, target.error().display()}};
  // An empty sender is anonymous.
  std::optional<PerchId> sender;
  if (!from.empty()) {
    auto valid = validate_perch_id(from);
    if (!valid) return Err{ResolveError{ResolveError::Kind::InvalidId, valid.error().display()}};
    sender.emplace(std::move(*valid));
  }
  return address_checked(*target, sender);
}

Result<Addressee, perch_path::ResolveError> address_checked(const PerchId& to, const std::optional<PerchId>& from) {
  using perch_path::ResolveError;
  auto kivery = kivery_dir();
  if (!kivery) return Err{ResolveError{ResolveError::Kind::Stop, kivery.error().message}};
  auto perch = perch_path::resolve(to, ParentHint::Infer);
  if (!perch) return Err{ResolveError{ResolveError::Kind::Stop, perch.error().message}};
  return Addressee{to, from, std::move(*perch), std::move(*kivery)};
}

DeliveryResult deliver(const Addressee& a, std::string_view body, DeliveryMode mode) {
  if (mode == DeliveryMode::Deferred) {
    auto stored = spool_message_deferred_at(a.perch, a.sender(), body);
    if (!stored) return {DeliveryOutcome::Failed, stored.error().message};
    return {DeliveryOutcome::Spooled, {}};
  }
  // The address and the pid in one opening of the registry.
  const ListenerLookup listener = lookup_listener(a.to, a.kivery);
  auto address = loopback_address(listener.address);
  if (!address) return spool_fallback(a, body);

  // A port left by a killed listener may belong to another program by now.
  const auto& pid = listener.pid;
  if (pid && !is_process_alive(*pid)) {
    forget_if_dead(a.to, pid, a.kivery);
    return spool_fallback(a, body);
  }

  auto stream = platform::TcpStream::connect(*address, platform::scaled_deadline(DELIVERY_CONNECT_TIMEOUT));
  if (!stream) {
    forget_if_dead(a.to, pid, a.kivery);
    return spool_fallback(a, body);
  }
  // Whole seconds, one early: the listener's note of the frame is no older.
  const std::int64_t sent_at = platform::unix_now() - 1;
  auto written = write_message(*stream, a.sender(), body, frame_deadline(FRAME_IO_TIMEOUT));
  if (!written) return spool_fallback(a, body);  // no whole frame: the listener has nothing
  // Until the listener answers, the message may still die with it.
  if (await_receipt_or_withdraw(*stream)) return {DeliveryOutcome::SentOverTcp, {}};
  // A listener killed or stopped between storing the message and answering
  // has noted the frame: the message is stored once, not twice.
  const auto port = stream->local_port();
  stream->close();
  if (!port) return spool_fallback(a, body);
  auto stored = spool_unless_stored_at(a.perch, a.sender(), body, *port, sent_at);
  if (!stored) return {DeliveryOutcome::Failed, stored.error().message};
  if (*stored == FallbackStored::AlreadyStored) return {DeliveryOutcome::SentOverTcp, {}};
  return {DeliveryOutcome::Spooled, {}};
}

DeliveryResult deliver_to_perch(const PerchId& to, const std::optional<PerchId>& from, std::string_view body) {
  auto addressee = address_checked(to, from);
  if (!addressee) return {DeliveryOutcome::Failed, addressee.error().message};
  return deliver(*addressee, body);
}

void deliver_body(const PerchId& to, const PerchId& from, std::string_view body) {
  (void)deliver_to_perch(to, from, body);
}

void deliver_body_anonymous(const PerchId& to, std::string_view body) {
  (void)deliver_to_perch(to, std::nullopt, body);
}

bool perch_exists(const PerchId& id) {
  auto perch = perch_path::resolve(id, ParentHint::Infer);
  std::error_code ec;
  return perch && fs::exists(info_file_at(*perch), ec);
}

bool is_send_target_online(const PerchId& id) {
  auto perch = perch_path::resolve(id, ParentHint::Infer);
  if (!perch) return false;
  std::error_code ec;
  if (!fs::exists(ready_file_at(*perch), ec)) return false;
  const auto [pid, parent] = read_recorded_pids(*perch);
  if (!pid || is_listener_alive_at(*perch, *pid, id)) return true;
  return parent && is_process_alive(*parent);
}

}  // namespace kiv
