/*
 * Writes coloured status and warning lines to standard error, flushing each so it shows at once.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <string>

namespace kiv {
namespace {

void write_stderr(const std::string& line) {
  // The whole line in one write, then flushed.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void kiv_status(std::string_view symbol, std::string_view text) {
  write_stderr("\x1b[36m" + std::string(symbol) + " " + std::string(text) + "\x1b[0m\n");
}

void kiv_warn(std::string_view text) {
  write_stderr("\x1b[31m\xE2\x9A\xA0 " + std::string(text) + "\x1b[0m\n");
}

}  // namespace kiv
