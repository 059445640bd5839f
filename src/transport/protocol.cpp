/*
 * Implements the wire frame on both sides. write_message sends the big-endian length and the
 * composed payload in one write. FrameReader gathers one frame from pieces of any size, and
 * read_message feeds it with reads no larger than wanted(), so no byte past the frame is consumed.
 * After a frame, the receipt and withdrawal bytes go over the same connection:
 * await_receipt_or_withdraw on the sender's side, frame_withdrawn and frames_withdrawn on the
 * listener's. split_frame_payload takes apart what compose_frame_payload builds.
 */
#include "transport/protocol.hpp"

#include <algorithm>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "platform/deadline_scale.hpp"

namespace kiv {
std::size_t FrameReader::wanted() const {
  if (state_ != State::Incomplete) return 0;
  // Until the length is whole, only its missing bytes are asked for, so the length is checked
  // before any payload is read; with 3 length bytes held this gives 1.
  if (length_bytes_.size() < 4) return 4 - length_bytes_.size();
  return length_ - payload_.size();
}

// Loops because one read may finish the length and start the payload; bytes left after the frame's
// end stay in `bytes` for the caller to put back.
FrameReader::State FrameReader::take(std::string_view& bytes) {
  while (!bytes.empty() && state_ == State::Incomplete) {
    if (length_bytes_.size() < 4) {
      const std::size_t n = std::min(bytes.size(), 4 - length_bytes_.size());
      length_bytes_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (length_bytes_.size() < 4) break;
      // Big-endian: the bytes 00 00 01 02 give (1<<8)|2 = 258; each byte goes through unsigned
      // char so that a high byte does not sign-extend.
      for (char c : length_bytes_) length_ = (length_ << 8) | static_cast<unsigned char>(c);
      if (length_ > MAX_MESSAGE_BYTES) {
        error_ = {FrameErrorKind::InvalidData, "Message too large: " + std::to_string(length_) + " bytes"};
        state_ = State::Invalid;
        break;
      }
      // Grown as the bytes arrive, not by what the length announces.
      payload_.reserve(std::min<std::size_t>(length_, 64 * 1024));
    } else {
      const std::size_t n = std::min<std::size_t>(bytes.size(), length_ - payload_.size());
      payload_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    // Also reached straight after a length of 0, so an empty payload is judged at once without
    // waiting for another byte.
    if (payload_.size() == length_) {
      state_ = is_valid_utf8(payload_) ? State::Whole : State::Invalid;
      if (state_ == State::Invalid) error_ = {FrameErrorKind::InvalidData, "stream did not contain valid UTF-8"};
    }
  }
  return state_;
}

// With sender "a" and body "hi" this gives the header, "a\n", then "hi\n"; the extra 1 or 2
// reserved bytes are those line feeds.
std::string compose_frame_payload(std::string_view reply_to, std::string_view body) {
  std::string payload;
  if (reply_to.empty()) {
    payload.reserve(body.size() + 1);
  } else {
    payload.reserve(REPLY_TO_HEADER.size() + reply_to.size() + body.size() + 2);
    payload.append(REPLY_TO_HEADER).append(reply_to).push_back('\n');
  }
  payload.append(body).push_back('\n');
  return payload;
}

Result<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view reply_to,
                                            std::string_view body, platform::Deadline deadline) {
  const std::string payload = compose_frame_payload(reply_to, body);
  // The limit applies to the composed payload, header and final line feed included, so a body
  // slightly under the limit can still be refused.
  if (payload.size() > MAX_MESSAGE_BYTES) return Err{std::make_error_code(std::errc::message_size)};
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length and the payload in one write: one segment on the wire, and
  // the listener wakes once for the whole frame.
  std::string frame;
  frame.reserve(4 + payload.size());
  // Most significant byte first, the order FrameReader::take shifts them back in.
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += payload;
  return stream.write_all(frame, deadline);
}

Result<std::string, FrameError> read_message(platform::TcpStream& stream, platform::Deadline deadline) {
  FrameReader reader;
  char chunk[64 * 1024];
  for (;;) {
    switch (reader.state()) {
      case FrameReader::State::Whole: return reader.take_payload();
      case FrameReader::State::Invalid: return Err{reader.error()};
      case FrameReader::State::Incomplete: break;
    }
    // A Whole frame returns at the switch above before this read, so a zero-length frame needs no
    // read.
    auto got = stream.read_some(chunk, std::min(sizeof chunk, reader.wanted()), deadline);
    if (!got) return Err{FrameError{FrameErrorKind::Io, got.error().message()}};
    if (*got == 0) return Err{FrameError{FrameErrorKind::EndOfData, "failed to fill whole buffer"}};
    std::string_view bytes(chunk, *got);
    (void)reader.take(bytes);
  }
}

Result<void, std::error_code> write_receipt_and_close(platform::TcpStream& stream, platform::Deadline deadline) {
  return stream.write_last(std::string_view(&FRAME_RECEIPT, 1), deadline);
}

namespace {

enum class Answer { Receipt, TimedOut, Other };

// A timeout is kept apart from a close or a stray byte, because only a timeout leads the sender to
// withdraw the frame.
Answer read_answer(platform::TcpStream& stream, platform::Deadline deadline) {
  char answer = 0;
  auto got = stream.read_some(&answer, 1, deadline);
  if (!got) return got.error() == std::errc::timed_out ? Answer::TimedOut : Answer::Other;
  return *got == 1 && answer == FRAME_RECEIPT ? Answer::Receipt : Answer::Other;
}

}  // namespace

platform::Deadline frame_deadline(std::chrono::milliseconds timeout) {
  return platform::SteadyClock::now() + platform::scaled_deadline(timeout);
}

bool read_receipt(platform::TcpStream& stream, platform::Deadline deadline) {
  return read_answer(stream, deadline) == Answer::Receipt;
}

bool await_receipt_or_withdraw(platform::TcpStream& stream) {
  switch (read_answer(stream, frame_deadline(RECEIPT_TIMEOUT))) {
    case Answer::Receipt: return true;
    case Answer::Other: return false;  // closed unanswered: the listener never had it
    case Answer::TimedOut: break;
  }
  // A silent listener may be slow rather than gone: take the frame back, so
  // that it is printed once, from the spool, should the listener come round.
  const auto withdrawal = std::string_view(&FRAME_WITHDRAWN, 1);
  if (!stream.write_all(withdrawal, frame_deadline(FRAME_IO_TIMEOUT))) return false;
  return read_receipt(stream, frame_deadline(WITHDRAW_TIMEOUT));
}

bool frame_withdrawn(platform::TcpStream& stream) {
  char next = 0;
  // A deadline of now makes this a look without waiting; a timeout or any byte other than the
  // withdrawal counts as not withdrawn.
  auto got = stream.read_some(&next, 1, platform::SteadyClock::now());
  return got && *got == 1 && next == FRAME_WITHDRAWN;
}

std::vector<bool> frames_withdrawn(const std::vector<platform::TcpStream*>& streams) {
  std::vector<std::intptr_t> handles;
  handles.reserve(streams.size());
  for (const platform::TcpStream* stream : streams) handles.push_back(stream->handle());
  // Bytes the listener put back with unread are no longer on the socket, so has_unread is checked
  // beside the readiness result.
  const std::vector<bool> readable = platform::readable_now(handles);
  std::vector<bool> withdrawn(streams.size(), false);
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (streams[i]->has_unread() || readable[i]) withdrawn[i] = frame_withdrawn(*streams[i]);
  return withdrawn;
}

FramePayload split_frame_payload(std::string_view payload) { return split_frame_payload(std::string(payload)); }

FramePayload split_frame_payload(std::string&& payload) {
  FramePayload out;
  std::size_t body_start = 0;
  if (payload.starts_with(REPLY_TO_HEADER)) {
    // The first line feed ends the header; with none, the whole payload is header and the body is
    // left empty.
    const auto line_end = payload.find('\n');
    const std::string_view sender = std::string_view(payload).substr(
        REPLY_TO_HEADER.size(),
        line_end == std::string::npos ? std::string::npos : line_end - REPLY_TO_HEADER.size());
    // A sender that fails the id check is dropped, but its header line is still removed from the
    // body.
    if (validate_id_chars(sender)) out.sender = std::string(sender);
    body_start = line_end == std::string::npos ? payload.size() : line_end + 1;
  }
  // The header goes from the front of the text itself: no second copy of a
  // long body.
  payload.erase(0, body_start);
  // Only one trailing line feed is removed, so a body that itself ended with one keeps it.
  if (payload.ends_with('\n')) payload.pop_back();
  out.body = std::move(payload);
  return out;
}

}  // namespace kiv
