#pragma once
// The outside helper program psmux.exe, looked up in the home folder's bin
// folder, and the frame that marks a message as incoming from a sender.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kiv {

inline constexpr std::string_view INCOMING_FRAME_HEADER = "--- [INCOMING]";

// "--- [INCOMING] message from <from> ---\n<body>"
std::string frame_message(std::string_view from, std::string_view body);

struct PsmuxNotFound {
  std::errc kind = std::errc::no_such_file_or_directory;
  std::string message;  // "psmux.exe not found at <path>"
};

struct Psmux {
  std::filesystem::path path;

  // Succeeds when anything exists at bin/psmux.exe.
  static Result<Psmux, PsmuxNotFound> create();
};

}  // namespace kiv
