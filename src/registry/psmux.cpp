/*
 * Locates the helper psmux.exe in the home folder's bin directory and builds the header that marks
 * a relayed message as incoming. Psmux::create checks only that something exists at that path, and
 * reports a missing bin folder or file as not found.
 */
#include "registry/psmux.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"

namespace kiv {

std::string frame_message(std::string_view from, std::string_view body) {
  return fmt::format("{} message from {} ---\n{}", INCOMING_FRAME_HEADER, from, body);
}

Result<Psmux, PsmuxNotFound> Psmux::create() {
  auto bin = bin_dir();
  if (!bin) return Err{PsmuxNotFound{std::errc::no_such_file_or_directory, bin.error().message}};
  auto path = *bin / "psmux.exe";
  if (platform::entry_exists(path)) return Psmux{path};
  return Err{PsmuxNotFound{std::errc::no_such_file_or_directory,
                           fmt::format("psmux.exe not found at {}", platform::utf8_of(path))}};
}

}  // namespace kiv
