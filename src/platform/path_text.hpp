#pragma once
// Paths and the program's text. Inside the program every text is UTF-8: the
// environment, JSON, the command line and the files it reads. A path is the
// system's: bytes on POSIX, UTF-16 on Windows, where the standard library
// reads a narrow string in the ANSI code page, one byte to one character,
// and writes one back in that code page, throwing on what it cannot encode.
// Text that becomes a path, and a path that becomes text to print, store or
// compare, crosses here and nowhere else.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::platform {

// The path named by UTF-8 `text`. On POSIX the bytes as they are; on
// Windows an invalid sequence becomes U+FFFD. Never throws.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, in the system's own separators. On POSIX the bytes
// as they are; on Windows a lone surrogate becomes U+FFFD. Never throws.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace kiv::platform
