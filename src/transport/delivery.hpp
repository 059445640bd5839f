#pragma once
// Message delivery, the general way to hand a message to a perch: one frame
// over TCP to the listener that the target registered, and in every other
// case a row in the target's spool.
//
// Every message goes in here. The ids are checked once, at the edge, by
// `address_message`; `deliver` then sends to the checked addressee.
// `deliver_body` and `deliver_body_anonymous` report nothing, for callers
// that fire and forget; `deliver_to_perch` says which way the message went,
// or that it could not be stored at all, for a caller that tells the user.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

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

// A message's target and sender once checked: both well-formed perch ids
// (the sender may be empty: anonymous), the target's perch folder found.
struct Addressee {
  std::string to;
  std::string from;
  std::filesystem::path perch;
  std::filesystem::path kivery;
};

// Refuses a target or sender that is not a well-formed perch id (the text
// of validate_perch_id), before any path or frame is made; a Stop when the
// home's tree cannot be made.
Result<Addressee, perch_path::ResolveError> address_message(std::string_view to, std::string_view from);

// A row whose recorded listener process is dead is removed before any
// connection, so that a port reused by another program never receives the
// frame.
DeliveryResult deliver(const Addressee& addressee, std::string_view body, DeliveryMode mode = DeliveryMode::Direct);

// address_message and deliver in one; a refused id fails with its text.
DeliveryResult deliver_to_perch(std::string_view to, std::string_view from, std::string_view body);

void deliver_body(std::string_view to, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view to, std::string_view body);

// The perch record of the id exists (nothing read or created). False for an
// id that is not a well-formed perch id.
bool perch_exists(std::string_view id);

// The `ready` file exists and the record names no numeric pid, or the pid of
// the perch's live listener, or a live parent pid. False for an id that is
// not well formed.
bool is_send_target_online(std::string_view id);

}  // namespace kiv
