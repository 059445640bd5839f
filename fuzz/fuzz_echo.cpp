// What the echo commune reads from other programs: transcript lines and the
// summarizer's answer, with the stored-context snapshot built from blocks.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "echo/commune_dispatch.hpp"
#include "echo/excerpt.hpp"
#include "echo/summarizer.hpp"
#include "fuzz_check.hpp"

using namespace kiv;

namespace {

// The transcript lives in memory: a file with a path of its own
// (/proc/self/fd/N) that leaves nothing behind however the fuzzer ends.
const std::string& transcript_file(std::string_view content) {
  static const int fd = ::memfd_create("kiv-fuzz-echo", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)keep_line(input, 0);
  (void)keep_line(input, INT64_MIN);

  // The same judgement of UTF-8 however the bytes arrive.
  Utf8Checker checker;
  checker.feed(std::string_view(input).substr(0, size / 2));
  checker.feed(std::string_view(input).substr(size / 2));
  FUZZ_CHECK(checker.valid() == is_valid_utf8(input));

  // The excerpt holds whole lines of the input within its cap.
  {
    const std::uint64_t cap = size % 4096;
    auto excerpt = read_excerpt(transcript_file(input), 0, cap);
    FUZZ_CHECK(excerpt.ok());
    FUZZ_CHECK(excerpt->stats.bytes == excerpt->text.size());
    FUZZ_CHECK(excerpt->stats.bytes <= cap);
    FUZZ_CHECK(excerpt->stats.lines == static_cast<std::uint64_t>(std::count(excerpt->text.begin(), excerpt->text.end(), '\n')));
  }

  for (const std::string& marker : commune_markers(input)) FUZZ_CHECK(marker.size() <= input.size());
  (void)summarizer_markers(platform::ChildResult{0, input, "", false}, std::chrono::seconds(1));
  (void)two_slice_effectively_empty(input);
  if (auto body = snapshot_two_slice_body(input)) FUZZ_CHECK(body->starts_with("[COMMUNE]\n<live-context>\n"));
  return 0;
}
