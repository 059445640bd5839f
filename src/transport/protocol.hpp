#pragma once
// The wire frame between a sender and a perch's listener: one length-prefixed
// text per loopback TCP connection, answered by one receipt byte.
//
//   4 bytes   payload length, unsigned, big-endian
//   n bytes   payload: "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when
//             the sender is empty (anonymous)
//
// A frame written whole is not yet a message delivered: it may still sit in
// the kernel's queue of a listener that is killed before it reads it, or in
// the memory of one killed before it prints it. So the listener answers with
// FRAME_RECEIPT once the message is safe (printed, or stored in the perch's
// spool), and a sender that gets no receipt stores the message in the spool
// itself. A listener killed between printing and answering leaves a message
// that is printed twice: delivery is at least once, never lost.
//
// A listener that is only slow (stopped, or blocked on its output) must not
// print a message that its sender has stored meanwhile. So a sender that
// waited RECEIPT_TIMEOUT in vain sends FRAME_WITHDRAWN and waits once more,
// for WITHDRAW_TIMEOUT: a receipt then means the message was printed after
// all; anything else, and it is spooled. A listener about to print a frame's
// message first looks for the withdrawal and drops the frame when it is there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "platform/socket.hpp"

namespace kiv {

// The largest payload a reader takes (16 MiB). It is checked before anything
// is allocated, so a bogus length costs nothing; writers refuse larger
// payloads up front so that the sender can keep the message elsewhere.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

inline constexpr std::string_view REPLY_TO_HEADER = "__REPLY_TO__:";

// How long reading or writing one frame may take on a connection; a peer that
// stalls longer is dropped.
inline constexpr std::chrono::milliseconds FRAME_IO_TIMEOUT{2000};

// The byte a listener sends back once a frame's message is safe.
inline constexpr char FRAME_RECEIPT = '\x06';

// How long a sender waits for the receipt after its frame is written, before
// it withdraws the frame.
inline constexpr std::chrono::milliseconds RECEIPT_TIMEOUT{5000};

// The byte by which a sender takes back a frame it has not had a receipt for,
// and how long it then waits for a receipt that was already on its way.
inline constexpr char FRAME_WITHDRAWN = '\x18';
inline constexpr std::chrono::milliseconds WITHDRAW_TIMEOUT{2000};

enum class FrameErrorKind {
  EndOfData,    // the peer closed before the whole frame arrived
  InvalidData,  // too large, or not UTF-8
  Io,           // the connection failed or the deadline passed
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Io;
  std::string message;
};

std::string compose_frame_payload(std::string_view reply_to, std::string_view body);

// Writes the length and the payload completely before the deadline. A payload
// over MAX_MESSAGE_BYTES is refused (`message_size`) before anything is sent.
Result<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view reply_to,
                                            std::string_view body, platform::Deadline deadline);

// Reads one frame that must arrive whole before the deadline; the payload
// exactly as sent. An announced length over MAX_MESSAGE_BYTES fails with
// "Message too large: <n> bytes" without reading further.
Result<std::string, FrameError> read_message(platform::TcpStream& stream, platform::Deadline deadline);

// The listener's answer once the frame's message is safe.
Result<void, std::error_code> write_receipt(platform::TcpStream& stream, platform::Deadline deadline);
// True only when the receipt arrives before the deadline: a peer that closes,
// sends anything else or stays silent leaves the message with the sender.
bool read_receipt(platform::TcpStream& stream, platform::Deadline deadline);

// The sender's side of one written frame: true when the listener has the
// message (a receipt within RECEIPT_TIMEOUT, or within WITHDRAW_TIMEOUT of
// the withdrawal); false when the message stays with the sender.
bool await_receipt_or_withdraw(platform::TcpStream& stream);

// The listener's side: whether the sender has withdrawn the frame read from
// this connection. Never waits.
bool frame_withdrawn(platform::TcpStream& stream);

// A frame or inbox payload taken apart. The sender of a header line is kept
// only when it is a well-formed perch id (letters, digits, '_', '-'); any
// other header line is dropped and the message counts as anonymous. The one
// line feed that every writer appends is removed from the body.
struct FramePayload {
  std::optional<std::string> sender;
  std::string body;
};
FramePayload split_frame_payload(std::string_view payload);

}  // namespace kiv
