#pragma once
// Message delivery, the general way to hand a message to a perch: one frame
// over TCP to the listener that the target registered, and in every other
// case a row in the target's spool.
//
// Every message goes in here. The ids are checked once, at the edge (a
// command's arguments by `address_message`); `deliver` then sends to the
// checked addressee.
// `deliver_body` and `deliver_body_anonymous` report nothing, for callers
// that fire and forget; `deliver_to_perch` says which way the message went,
// or that it could not be stored at all, for a caller that tells the user.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "registry/perch_path.hpp"

namespace kiv {

// How long a connection to a registered listener may take before the message
// goes to the spool instead (the frame then has FRAME_IO_TIMEOUT, and the
// listener's receipt RECEIPT_TIMEOUT).
inline constexpr std::chrono::milliseconds DELIVERY_CONNECT_TIMEOUT{2000};

enum class DeliveryOutcome {
  SentOverTcp,  // the target's listener took the frame and answered that it is safe
  Spooled,      // stored in the target's spool
  Failed,       // neither: the message is lost
};

struct DeliveryResult {
  DeliveryOutcome outcome = DeliveryOutcome::Failed;
  std::string error;  // why it failed; empty otherwise
};

enum class DeliveryMode {
  Direct,    // a registered listener's TCP wake-up, else the spool
  Deferred,  // the spool alone, as a row that only the hooks' drain takes
};

// A message's target and sender once checked (the sender absent:
// anonymous), the target's perch folder found.
struct Addressee {
  PerchId to;
  std::optional<PerchId> from;
  std::filesystem::path perch;
  std::filesystem::path kivery;

  // The sender as a frame and a spool row carry it: empty when anonymous.
  std::string_view sender() const { return from ? std::string_view(*from) : std::string_view(); }
};

// The edge for ids from outside: refuses a target or sender that is not a
// well-formed perch id (the text of validate_perch_id; an empty sender is
// anonymous), before any path or frame is made; a Stop when the home's tree
// cannot be made.
Result<Addressee, perch_path::ResolveError> address_message(std::string_view to, std::string_view from);
// The same for ids already checked.
Result<Addressee, perch_path::ResolveError> address_checked(const PerchId& to, const std::optional<PerchId>& from);

// A row whose recorded listener process is dead is removed before any
// connection, so that a port reused by another program never receives the
// frame.
DeliveryResult deliver(const Addressee& addressee, std::string_view body, DeliveryMode mode = DeliveryMode::Direct);

// address_checked and deliver in one; a home without its tree fails with
// the stop's text.
DeliveryResult deliver_to_perch(const PerchId& to, const std::optional<PerchId>& from, std::string_view body);

void deliver_body(const PerchId& to, const PerchId& from, std::string_view body);
void deliver_body_anonymous(const PerchId& to, std::string_view body);

// The perch record of the id exists (nothing read or created).
bool perch_exists(const PerchId& id);

// The `ready` file exists and the record names no numeric pid, or the pid of
// the perch's live listener, or a live parent pid.
bool is_send_target_online(const PerchId& id);

}  // namespace kiv
