// The mirror of KIV and LIVE into Claude Code's settings.json, run as the
// session-start hook runs it: the input is the file, in a home of the
// fuzzer's own, with an environment file naming the program. The file is
// rewritten only when it is a JSON object lacking a value, and then the
// rewritten text parses, keeps every top-level key but "env" with its value
// and in its place, keeps every other variable of "env", holds both values,
// asks for no second rewrite, and stays within the JSON writer's bound of
// the input's size. A file it leaves alone is left byte for byte. The
// environment file the value comes from is read the same way.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "hooks/env_file.hpp"
#include "hooks/settings_mirror.hpp"

using namespace kiv;

// Where the sanitizers write their reports, when they are linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void* fd);

namespace {

namespace fs = std::filesystem;

constexpr std::string_view KIV = "/home/dev/.local/share/kiv/marketplace/qor/1.11.24/kiv";
constexpr std::string_view LIVE = "/home/dev/.local/share/kiv/marketplace/qor/1.11.24/kiv live";

// The settings file of the fuzzer's home, with the session's environment
// file set up beside it.
const fs::path& settings_file() {
  static const fs::path file = [] {
    const fs::path& root = fuzz::scratch_folder();
    const fs::path env_file = root / "claude-env";
    fuzz::write_whole(env_file, "export KIV=\"" + std::string(KIV) + "\"\nexport KIV_SESSION_ID=\"s1\"\n");
    FUZZ_CHECK(::setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1) == 0);
    FUZZ_CHECK(::setenv("HOME", (root / "home").c_str(), 1) == 0);
    FUZZ_CHECK(::unsetenv("USERPROFILE") == 0);
    fs::create_directories(root / "home" / ".claude");
    return root / "home" / ".claude" / "settings.json";
  }();
  return file;
}

// The step says what it did on standard error, a line a run. Those lines go
// to /dev/null, while the fuzzer and the sanitizers keep the real standard
// error for their reports.
class QuietStandardError {
 public:
  QuietStandardError() {
    static const int real = [] {
      const int fd = ::dup(STDERR_FILENO);
      FUZZ_CHECK(fd >= 0);
      if (__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
      return fd;
    }();
    real_ = real;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null >= 0 && ::dup2(null, STDERR_FILENO) >= 0);
    ::close(null);
  }
  ~QuietStandardError() { FUZZ_CHECK(::dup2(real_, STDERR_FILENO) >= 0); }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int real_ = -1;
};

void run_mirror() {
  QuietStandardError quiet;
  sync_settings_json();
}

bool holds_text(const json::Json& object, std::string_view key, std::string_view expected) {
  const json::Json* member = json::find(object, key);
  const std::string* text = member != nullptr ? json::as_string(*member) : nullptr;
  return text != nullptr && *text == expected;
}

bool mirrored(const json::Json& settings) {
  const json::Json* env = json::find(settings, "env");
  return env != nullptr && env->is_object() && holds_text(*env, "KIV", KIV) && holds_text(*env, "LIVE", LIVE);
}

// The members of `object` but `key`, in order.
json::Json without(const json::Json& object, std::string_view key) {
  json::Json rest = json::Json::object();
  for (const auto& [k, value] : object.items())
    if (k != key) rest[k] = value;
  return rest;
}

// How many other keys stand before "env"; absent without one.
std::optional<std::size_t> env_place(const json::Json& object) {
  std::size_t before = 0;
  for (const auto& [key, value] : object.items()) {
    if (key == "env") return before;
    ++before;
  }
  return std::nullopt;
}

// The file left as it was: it is no JSON object, it holds both values
// already, a number in it would change when written out, or its rewrite
// would pass the writer's bound.
void check_left_alone(std::string_view text) {
  auto current = json::parse(text);
  if (!current || !current->is_object() || mirrored(*current)) return;
  if (!json::numbers_survive_rewrite(text, *current)) return;
  auto updated = compute_settings_update(*current, KIV, LIVE);
  FUZZ_CHECK(updated.has_value());
  FUZZ_CHECK(json::dump_pretty(*updated).size() > fuzz::rewrite_bound(text.size()));
}

void check_rewritten(std::string_view text, const std::string& out) {
  FUZZ_CHECK(out.size() <= fuzz::rewrite_bound(text.size()));
  auto current = json::parse(text);
  FUZZ_CHECK(current && current->is_object() && !mirrored(*current));
  FUZZ_CHECK(json::numbers_survive_rewrite(text, *current));

  auto written = json::parse(out);
  FUZZ_CHECK(written && written->is_object() && mirrored(*written));
  FUZZ_CHECK(without(*written, "env") == without(*current, "env"));
  // "env" stays where it stood, or comes last when there was none.
  FUZZ_CHECK(env_place(*written) == env_place(*current).value_or(current->size()));
  // The other variables of an "env" object are kept, in their order.
  const json::Json* old_env = json::find(*current, "env");
  if (old_env != nullptr && old_env->is_object())
    FUZZ_CHECK(without(without(*json::find(*written, "env"), "KIV"), "LIVE") ==
               without(without(*old_env, "KIV"), "LIVE"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path& file = settings_file();
  fuzz::write_whole(file, input);
  run_mirror();
  const std::string out = fuzz::read_whole(file).value();
  if (out == input) {
    check_left_alone(input);
  } else {
    check_rewritten(input, out);
    run_mirror();
    FUZZ_CHECK(fuzz::read_whole(file) == out);
  }

  // The program named by the environment file: one line's quoted value.
  if (auto kiv = parse_kiv_from_env_file(input)) {
    FUZZ_CHECK(kiv->find_first_of("\"\n") == std::string::npos);
    FUZZ_CHECK(input.find("export KIV=\"" + *kiv + "\"") != std::string::npos);
  }
  return 0;
}
