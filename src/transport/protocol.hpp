#pragma once
// The wire frame between a sender and a perch's listener: one length-prefixed
// text per loopback TCP connection, answered by one receipt byte.
//
//   4 bytes   payload length, unsigned, big-endian
//   n bytes   payload: "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when
//             the sender is empty (anonymous)
//
// A frame written whole is not yet a message delivered: it may still sit in
// the kernel's queue of a listener that is killed before it reads it. So the
// listener answers with FRAME_RECEIPT once the message is stored in the
// perch's spool (it prints it from there), and a sender that gets no receipt
// stores the message itself, unless the listener noted the frame as stored
// (killed between storing and answering): the message is stored once.
//
// A listener that is only slow (stopped) must not store a message that its
// sender has stored meanwhile. So a sender that waited RECEIPT_TIMEOUT in
// vain sends FRAME_WITHDRAWN and waits once more, for WITHDRAW_TIMEOUT: a
// receipt then means the message was stored after all; anything else, and
// it stores it. A listener about to store a frame's message looks for the
// withdrawal first, under the spool's write lock, and drops the frame when
// it is there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The byte a listener sends back once a frame's message is stored.
inline constexpr char FRAME_RECEIPT = '\x06';

// How long a sender waits for the receipt after its frame is written, before
// it withdraws the frame.
inline constexpr std::chrono::milliseconds RECEIPT_TIMEOUT{5000};

// The byte by which a sender takes back a frame it has not had a receipt for,
// and how long it then waits for a receipt that was already on its way.
inline constexpr char FRAME_WITHDRAWN = '\x18';
inline constexpr std::chrono::milliseconds WITHDRAW_TIMEOUT{2000};

// The moment one of the deadlines above (or DELIVERY_CONNECT_TIMEOUT) runs
// out when it starts now, as far as the test suite stretches the program's
// deadlines (platform/deadline_scale).
platform::Deadline frame_deadline(std::chrono::milliseconds timeout);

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

// One frame read as its bytes arrive, in any number of pieces. It never
// asks for a byte past the frame's end: what follows a frame on its
// connection (the sender's withdrawal) is not the frame's.
class FrameReader {
 public:
  enum class State { Incomplete, Whole, Invalid };

  // How many bytes may be read next; 0 once the frame is whole or invalid.
  std::size_t wanted() const;
  // Takes from the front of `bytes`, just read, what the frame still needs,
  // and leaves the rest there: bytes past the frame's end are not the
  // frame's. A length over MAX_MESSAGE_BYTES is invalid before any payload
  // is taken, a payload that is not UTF-8 once it is whole.
  State take(std::string_view& bytes);
  State state() const { return state_; }
  bool received_any() const { return !length_bytes_.empty(); }
  // The payload once whole, moved out.
  std::string take_payload() { return std::move(payload_); }
  // Why the frame is invalid.
  const FrameError& error() const { return error_; }

 private:
  std::string length_bytes_;
  std::uint32_t length_ = 0;
  std::string payload_;
  State state_ = State::Incomplete;
  FrameError error_{};
};

// Writes the length and the payload completely before the deadline. A payload
// over MAX_MESSAGE_BYTES is refused (`message_size`) before anything is sent.
Result<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view reply_to,
                                            std::string_view body, platform::Deadline deadline);

// Reads one frame that must arrive whole before the deadline; the payload
// exactly as sent. An announced length over MAX_MESSAGE_BYTES fails with
// "Message too large: <n> bytes" without reading further.
Result<std::string, FrameError> read_message(platform::TcpStream& stream, platform::Deadline deadline);

// The listener's answer once the frame's message is safe, the last bytes of
// the connection: the stream is closed after it, whatever the outcome.
Result<void, std::error_code> write_receipt_and_close(platform::TcpStream& stream, platform::Deadline deadline);
// True only when the receipt arrives before the deadline: a peer that closes,
// sends anything else or stays silent leaves the message with the sender.
bool read_receipt(platform::TcpStream& stream, platform::Deadline deadline);

// The sender's side of one written frame: true when the listener has stored
// the message (a receipt within RECEIPT_TIMEOUT, or within WITHDRAW_TIMEOUT
// of the withdrawal); false when it is not known to be.
bool await_receipt_or_withdraw(platform::TcpStream& stream);

// The listener's side: whether the sender has withdrawn the frame read from
// this connection. Never waits.
bool frame_withdrawn(platform::TcpStream& stream);
// `frame_withdrawn` for each of the connections, one look telling which of
// them have anything to read at all.
std::vector<bool> frames_withdrawn(const std::vector<platform::TcpStream*>& streams);

// A frame or inbox payload taken apart. The sender of a header line is kept
// only when it is a well-formed perch id (letters, digits, '_', '-'); any
// other header line is dropped and the message counts as anonymous. The one
// line feed that every writer appends is removed from the body.
struct FramePayload {
  std::optional<std::string> sender;
  std::string body;
};
FramePayload split_frame_payload(std::string_view payload);
// The same, the body made of the payload's own text in place.
FramePayload split_frame_payload(std::string&& payload);

}  // namespace kiv
