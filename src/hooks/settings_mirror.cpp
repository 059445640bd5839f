/*
 * Copies the `KIV` value from the session's environment file into the `env` object of the user's
 * settings.json, along with that value plus " live" as `LIVE`. sync_settings_json reads the file
 * named by CLAUDE_ENV_FILE and resolves the settings path through any symbolic links. It then runs
 * mirror_once up to three times. Each attempt reads, checks and parses the file, asks
 * compute_settings_update for the new value, and replaces the file only if its bytes still match
 * what was read. A Stale attempt is retried from a fresh read; Unchanged or Failed ends the loop.
 */
#include "hooks/settings_mirror.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "hooks/env_file.hpp"
#include "platform/atomic_write.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Other sessions may start, and rewrite the file, at the same moment.
constexpr int MIRROR_ATTEMPTS = 3;

// Builds the whole line first and writes it in a single fwrite call, prefix, text and line feed
// together.
void say(std::string_view line) {
  std::string text = "[kiv] ";
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// True only when `key` is present, is a string and equals `expected`; a member of another type,
// such as the number 1 where "1" is wanted, counts as not holding it, so the update rewrites it.
bool holds_text(const json::Json& object, std::string_view key, std::string_view expected) {
  const json::Json* member = json::find(object, key);
  const std::string* value = member != nullptr ? json::as_string(*member) : nullptr;
  return value != nullptr && *value == expected;
}

// Reads at most RECORD_FILE_MAX_BYTES, following a final symbolic link; the freshness check inside
// mirror_once uses this same reader, so both reads compare like with like.
Result<std::string, std::error_code> read_settings(const fs::path& file) {
  return platform::read_regular_file(file, platform::RECORD_FILE_MAX_BYTES, platform::FinalLink::Follow);
}

// Why the file could not be read, as the user would look for it; a file that
// is not there in the words it always had.
std::string unreadable(const std::error_code& why) {
  // Error codes are compared as conditions, so the platform's own code for a missing file still
  // matches no_such_file_or_directory.
  if (why == std::errc::no_such_file_or_directory) return "file missing";
  if (why == std::errc::file_too_large)
    return fmt::format("file larger than {} bytes", platform::RECORD_FILE_MAX_BYTES);
  if (why == std::errc::is_a_directory || why == std::errc::invalid_argument) return "not a regular file";
  if (why == std::errc::too_many_symbolic_link_levels) return "a loop of symbolic links";
  // Any other error falls back to the system's own message for it.
  return "file unreadable (" + why.message() + ")";
}

// Written means the file was replaced; Unchanged, both values were already there; Stale, another
// writer got in between read and replace, so a retry is worth it; Failed has already been said and
// is not retried.
enum class Attempt { Written, Unchanged, Stale, Failed };

// One read, update and replace of the settings file; `Stale` when another
// writer changed it meanwhile.
Attempt mirror_once(const fs::path& file, std::string_view kiv, std::string_view live) {
  // Each attempt starts from a fresh read, so a retry after Stale builds on what the other writer
  // left.
  auto text = read_settings(file);
  if (!text) {
    say("settings.json sync: " + unreadable(text.error()) + ", skipping");
    return Attempt::Failed;
  }
  // Depth is checked on the raw text before parsing, so an over-nested file is refused before the
  // parser descends into it.
  if (!json::nesting_within_bound(*text)) {
    say(fmt::format("settings.json sync: nested deeper than {} levels, skipping", json::MAX_NESTING));
    return Attempt::Failed;
  }
  auto value = json::parse(*text);
  // A top-level array or scalar counts as malformed, since `env` can only be set on an object.
  if (!value || !value->is_object()) {
    say("settings.json sync: malformed JSON, skipping");
    return Attempt::Failed;
  }
  auto updated = compute_settings_update(*value, kiv, live);
  // With nothing to change nothing is written, so the file keeps its bytes and modification time.
  if (!updated) return Attempt::Unchanged;
  // Checked only once a rewrite is due; when numbers_survive_rewrite says the file's numbers would
  // not come through the rewrite as written, the file is left untouched.
  if (!json::numbers_survive_rewrite(*text, *value)) {
    say("settings.json sync: numbers would change, skipping");
    return Attempt::Failed;
  }
  // The output is bounded by the original text size; a serialization past that bound fails the
  // attempt instead of writing a much larger file.
  auto out = json::dump_pretty_bounded(*updated, text->size());
  if (!out) {
    say(fmt::format("settings.json sync: serialize failed: its rewrite would be more than {} times its {} bytes",
                    json::MAX_REWRITE_GROWTH, text->size()));
    return Attempt::Failed;
  }
  // The callback re-reads the file just before the replace and allows it only while the bytes
  // still equal what this attempt parsed; otherwise the outcome is not Replaced and the attempt is
  // Stale.
  auto replaced = replace_foreign_file(file, *out, [&] {
    auto now = read_settings(file);
    return now && *now == *text;
  });
  if (!replaced) {
    say(fmt::format("settings.json sync: write failed: {}", replaced.error().message()));
    return Attempt::Failed;
  }
  return *replaced == ReplaceOutcome::Replaced ? Attempt::Written : Attempt::Stale;
}

}  // namespace

std::optional<json::Json> compute_settings_update(const json::Json& current, std::string_view kiv,
                                                  std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  const json::Json* env = json::find(current, "env");
  // Both values must already be strings equal to the wanted ones; if either differs, the whole
  // settings value is copied and patched.
  if (env != nullptr && env->is_object() && holds_text(*env, "KIV", kiv) && holds_text(*env, "LIVE", live))
    return std::nullopt;
  json::Json updated = current;
  json::Json& target = updated["env"];  // appended when missing, else in its place
  // A missing `env`, or one holding a string, number or array, becomes an empty object, and what
  // it held is dropped.
  if (!target.is_object()) target = json::Json::object();
  target["KIV"] = std::string(kiv);
  target["LIVE"] = std::string(live);
  return updated;
}

void sync_settings_json() {
  auto env_file = platform::get_env_nonempty("CLAUDE_ENV_FILE");
  // No CLAUDE_ENV_FILE, an unreadable file or no `KIV` line in it ends the step silently; only
  // later failures are said.
  if (!env_file) return;
  auto env_text = platform::read_regular_file(platform::path_from_utf8(*env_file), platform::TEXT_FILE_MAX_BYTES,
                                              platform::FinalLink::Follow);
  if (!env_text) return;
  auto kiv = parse_kiv_from_env_file(*env_text);
  if (!kiv) return;
  // For example `KIV` "kiv" gives `LIVE` "kiv live".
  const std::string live = *kiv + " live";

  // USERPROFILE is tried first, and HOME only when that yields nothing.
  auto home = platform::get_env("USERPROFILE");
  if (!home) home = platform::get_env("HOME");
  if (!home || home->empty()) {
    say("settings.json sync: no home dir");
    return;
  }
  // The file behind any symbolic link, so that the link stays one.
  std::error_code ec;
  // canonical needs the file to exist, so a missing settings.json is reported as "file missing"
  // and is never created here.
  const fs::path file = fs::canonical(platform::path_from_utf8(*home) / ".claude" / "settings.json", ec);
  if (ec) {
    say("settings.json sync: " + unreadable(ec) + ", skipping");
    return;
  }
  // If all MIRROR_ATTEMPTS rounds find the file changed underneath, the loop ends without writing
  // or saying anything.
  for (int attempt = 0; attempt < MIRROR_ATTEMPTS; ++attempt) {
    switch (mirror_once(file, *kiv, live)) {
      case Attempt::Written:
        say(fmt::format("synced settings.json env: KIV={} LIVE={}", *kiv, live));
        return;
      case Attempt::Unchanged:
      case Attempt::Failed:
        return;
      case Attempt::Stale:
        break;  // computed afresh from what the other writer left
    }
  }
}

}  // namespace kiv
