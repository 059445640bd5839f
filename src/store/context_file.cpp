#include "store/context_file.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The project's settings file is small; anything larger is not one.
constexpr std::size_t MAX_PLANNING_CONFIG_BYTES = 64 * 1024;

}  // namespace

std::optional<std::size_t> closed_front_matter_length(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  auto close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  // The block runs from 4 to the line feed that opens the closing fence
  // (empty when the fences touch: "---\n---\n" has no closing "\n---\n").
  std::string_view block = close >= 4 ? text.substr(4, close - 4) : std::string_view{};
  std::size_t lines = 1;
  for (char c : block) lines += c == '\n';
  if (lines > MAX_FRONT_MATTER_LINES) return std::nullopt;
  return close + 5;
}

std::string strip_precedence_marker(std::string text) {
  const std::size_t at = closed_front_matter_length(text).value_or(0);
  if (std::string_view(text).substr(at).starts_with(PRECEDENCE_MARKER_PREFIX)) {
    auto nl = text.find('\n', at);
    text.erase(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
  }
  return text;
}

Result<std::string, std::error_code> read_context_body_stripped(const fs::path& path) {
  auto read = platform::read_regular_file(path, platform::TEXT_FILE_MAX_BYTES, platform::FinalLink::Refuse);
  if (!read) return Err{read.error()};
  if (!is_valid_utf8(*read)) return Err{std::make_error_code(std::errc::illegal_byte_sequence)};
  return strip_precedence_marker(std::move(*read));
}

std::int64_t read_route_guard_window_secs() {
  // Another program's file: a FIFO or a device put in its place must neither
  // hang the router nor fill its memory.
  auto text = platform::read_regular_file(fs::path(".planning") / "config.json", MAX_PLANNING_CONFIG_BYTES,
                                          platform::FinalLink::Follow);
  if (!text) return ROUTE_GUARD_WINDOW_SECS;
  auto value = json::parse(*text);
  if (!value) return ROUTE_GUARD_WINDOW_SECS;
  const json::Json* member = json::find(*value, "route_guard_window_secs");
  if (member == nullptr) return ROUTE_GUARD_WINDOW_SECS;
  // A negative window would turn the guard's test around.
  auto secs = json::as_i64(*member);
  return secs && *secs >= 0 ? *secs : ROUTE_GUARD_WINDOW_SECS;
}

}  // namespace kiv
