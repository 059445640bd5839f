#pragma once
// A folder of the fuzzer's own for the files a target lays out and the code
// under test reads and replaces. It is on the memory file system when there
// is one: the writers under test sync every file they replace, which on a
// disk would make each run wait for the disk. Removed when the fuzzer ends.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"

namespace kiv::fuzz {

inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    // Static, so that the removal at exit still has it after the path
    // object is gone.
    static char made[64];
    const char* base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(made, sizeof made, "%s/kiv-fuzz-XXXXXX", base);
    FUZZ_CHECK(::mkdtemp(made) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return std::filesystem::canonical(made);
  }();
  return folder;
}

inline void write_whole(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  FUZZ_CHECK(out.good());
}

// The whole of a regular file; absent for anything else.
inline std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  FUZZ_CHECK(!in.bad());
  return text.str();
}

// The most a rewrite of a text of `source_bytes` bytes may be: the JSON
// writer's bound, which no file it rewrites may pass.
inline std::size_t rewrite_bound(std::size_t source_bytes) {
  return json::MAX_REWRITE_GROWTH * source_bytes + json::MAX_REWRITE_SLACK;
}

}  // namespace kiv::fuzz
