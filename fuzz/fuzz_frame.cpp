// The wire frame reader, fed over a real loopback connection, and the split
// of a payload into sender and body.

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "transport/protocol.hpp"

using namespace kiv;

namespace {

platform::TcpListener& listener() {
  static platform::TcpListener l = [] {
    auto bound = platform::TcpListener::bind_loopback();
    FUZZ_CHECK(bound.ok());
    return std::move(bound.value());
  }();
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  auto addr = listener().local_address();
  FUZZ_CHECK(addr.ok());
  auto client = platform::TcpStream::connect(*addr, std::chrono::seconds(2));
  FUZZ_CHECK(client.ok());
  FUZZ_CHECK(listener().wait_acceptable(std::chrono::seconds(2)) == platform::WaitOutcome::Ready);
  auto server = listener().accept();
  FUZZ_CHECK(server.ok());
  FUZZ_CHECK(client->write_all(input, platform::SteadyClock::now() + std::chrono::seconds(2)).ok());
  client->close();
  auto read = read_message(*server, platform::SteadyClock::now() + std::chrono::seconds(2));

  // A frame reads exactly when the input holds a whole, acceptable one.
  bool whole = false;
  if (size >= 4) {
    std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                      (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    whole = n <= MAX_MESSAGE_BYTES && size >= 4 + std::size_t{n} &&
            is_valid_utf8(std::string_view(input).substr(4, n));
    if (whole) FUZZ_CHECK(read.ok() && *read == input.substr(4, n));
  }
  if (!whole) FUZZ_CHECK(!read.ok());

  // The same bytes arriving in pieces of any size (a listener reads what has
  // come): the same frame, and never a byte asked for past its end.
  FrameReader pieces;
  std::size_t at = 0;
  for (std::size_t step = 1; at < size && pieces.state() == FrameReader::State::Incomplete; step = step % 7 + 1) {
    const std::size_t n = std::min({step, size - at, pieces.wanted()});
    FUZZ_CHECK(n > 0);
    std::string_view piece = std::string_view(input).substr(at, n);
    (void)pieces.take(piece);
    at += n;
  }
  if (whole) {
    FUZZ_CHECK(pieces.state() == FrameReader::State::Whole && pieces.take_payload() == *read);
  } else {
    FUZZ_CHECK(pieces.state() != FrameReader::State::Whole);
  }

  // The payload split: a trusted sender is a well-formed id, and composing the
  // parts again gives the payload back for anything a writer could produce.
  FramePayload parts = split_frame_payload(input);
  if (parts.sender) {
    FUZZ_CHECK(validate_id_chars(*parts.sender));
    FramePayload again = split_frame_payload(compose_frame_payload(*parts.sender, parts.body));
    FUZZ_CHECK(again.sender == parts.sender && again.body == parts.body);
  }
  return 0;
}
