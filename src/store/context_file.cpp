#include "store/context_file.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Length of closed front matter ("---\n" ... "\n---\n", at most ten inner
// lines), or absent.
std::optional<size_t> front_matter_length(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  auto close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  // Inner text runs from 4 to the "\n" that opens the closing fence.
  std::string_view inner = close >= 4 ? text.substr(4, close - 4) : std::string_view{};
  size_t lines = 1;
  for (char c : inner) lines += c == '\n';
  if (lines > 10) return std::nullopt;
  return close + 5;
}

}  // namespace

Result<std::string, std::error_code> read_context_body_stripped(const fs::path& path) {
  auto read = platform::read_regular_file(path, platform::TEXT_FILE_MAX_BYTES, platform::FinalLink::Refuse);
  if (!read) return Err{read.error()};
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return Err{std::make_error_code(std::errc::illegal_byte_sequence)};
  if (auto fm = front_matter_length(text)) {
    std::string_view body = std::string_view(text).substr(*fm);
    if (!body.starts_with(PRECEDENCE_MARKER_PREFIX)) return text;
    auto nl = body.find('\n');
    if (nl == std::string_view::npos) return text.substr(0, *fm);
    return text.substr(0, *fm) + std::string(body.substr(nl + 1));
  }
  if (!text.starts_with(PRECEDENCE_MARKER_PREFIX)) return text;
  auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

std::int64_t read_route_guard_window_secs() {
  auto text = platform::read_regular_file(fs::path(".planning") / "config.json", platform::RECORD_FILE_MAX_BYTES,
                                          platform::FinalLink::Follow);
  if (!text) return ROUTE_GUARD_WINDOW_SECS;
  auto value = json::parse(*text);
  if (!value) return ROUTE_GUARD_WINDOW_SECS;
  const json::Json* member = json::find(*value, "route_guard_window_secs");
  if (member == nullptr) return ROUTE_GUARD_WINDOW_SECS;
  return json::as_i64(*member).value_or(ROUTE_GUARD_WINDOW_SECS);
}

}  // namespace kiv
