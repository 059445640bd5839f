#include "platform/atomic_write.hpp"

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <random>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The unique temporary name of one atomic write of `target`.
fs::path temporary_name_for(const fs::path& target) {
  static std::atomic<std::uint64_t> sequence{0};
  static const std::uint64_t salt = std::random_device{}();
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "epoch";
  auto n = sequence.fetch_add(1);
  return target.parent_path() / fmt::format("{}.{}-{}-{:x}.tmp", name, platform::current_pid(), n, salt & 0xffffff);
}

}  // namespace

Result<void, std::error_code> atomic_write_string(const fs::path& path, std::string_view text) {
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = temporary_name_for(path);
    ec = platform::create_file_exclusive(tmp, text);
    if (ec == std::errc::file_exists) continue;  // a leftover of a crashed writer
    if (ec) return Err{ec};
    ec = platform::replace_file(tmp, path);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return Err{ec};
    }
    return {};
  }
  return Err{ec};
}

}  // namespace kiv
