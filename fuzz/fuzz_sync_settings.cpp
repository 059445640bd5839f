// The sync settings reader and writer of the home's settings.json: any text
// gives a record, never a crash. The file read, its record written back and
// read again gives the same record; every other top-level key of the file
// keeps its value and its place, the file grows by no more than the JSON
// writer's bound, and a second write changes nothing.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "registry/home.hpp"
#include "store/sync_settings.hpp"

using namespace kiv;

namespace {

namespace fs = std::filesystem;

// The settings file of a home of the fuzzer's own.
const fs::path& settings_file() {
  static const fs::path file = [] {
    FUZZ_CHECK(::setenv("QOR_HOME", fuzz::scratch_folder().c_str(), 1) == 0);
    auto path = sync_settings_path();
    FUZZ_CHECK(path.ok());
    return *path;
  }();
  return file;
}

// The top-level object of a settings text, when it holds one.
std::optional<json::Json> root_of(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto root = json::parse(text);
  if (!root || !root->is_object()) return std::nullopt;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const SyncSettings s = parse_sync_settings(input);
  FUZZ_CHECK(!sync_state_text(s.state).empty());
  FUZZ_CHECK(parse_sync_state(sync_state_text(s.state)) == s.state);

  const fs::path& file = settings_file();
  fuzz::write_whole(file, input);
  FUZZ_CHECK(read_sync_settings() == s);
  FUZZ_CHECK(write_sync_settings(s).ok());
  const std::string written = fuzz::read_whole(file).value();
  FUZZ_CHECK(parse_sync_settings(written) == s);
  // However the file nests, its rewrite stays within a few times its size.
  FUZZ_CHECK(written.size() <= fuzz::rewrite_bound(input.size()));

  // Every other key where it stood with its value; "sync" in its place, or
  // last when the file had none (alone when the file held no object).
  auto after = root_of(written);
  FUZZ_CHECK(after.has_value());
  json::Json expected = root_of(input).value_or(json::Json::object());
  expected["sync"] = (*after)["sync"];
  FUZZ_CHECK(*after == expected);

  FUZZ_CHECK(write_sync_settings(s).ok());
  FUZZ_CHECK(fuzz::read_whole(file) == written);
  return 0;
}
