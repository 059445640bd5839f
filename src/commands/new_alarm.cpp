#include "commands/new_alarm.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/report.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/trace.hpp"
#include "registry/home.hpp"
#include "transport/spool.hpp"

namespace kiv::new_alarm {
namespace fs = std::filesystem;
namespace {

// The whole line is built first so it reaches standard error in one fputs call.
void print_err(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

void trace_line(const std::string& line) {
  if (trace::enabled()) print_err(line);
}

// Appends `.lock` to the full name, so `ab.json` locks through `ab.json.lock`; append_alarm and
// edit_alarm_file both lock through it.
fs::path lock_file_for(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

// The cache in the trace's form: [(1700000000, "stay"), ...].
std::string render_for_trace(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    out += std::to_string(entries[i].epoch);
    out += ", ";
    // Messages are JSON-quoted, so commas, parentheses or quotes inside a message cannot blur
    // where an entry ends.
    out += json::dump_compact(json::Json(entries[i].message));
    out += ')';
  }
  return out + "]";
}

// Fires the due entries; the fired ones and the pending ones, in order.
std::pair<std::vector<PulseEntry>, std::vector<PulseEntry>> split_and_fire(const std::vector<PulseEntry>& entries,
                                                                         const PerchId& target) {
  const std::int64_t now = platform::unix_now();
  std::vector<PulseEntry> fired, pending;
  // Due means epoch at or before now; with now 100, epochs 99 and 100 fire and 101 stays pending.
  for (const PulseEntry& entry : entries) (entry.epoch > now ? pending : fired).push_back(entry);
  fire_pulses(fired, target);
  return {std::move(fired), std::move(pending)};
}

// Removes one occurrence of each fired entry; entries that look alike but
// were not fired (a second alarm of the same time and text) stay.
void remove_fired(std::vector<PulseEntry>& list, const std::vector<PulseEntry>& fired) {
  for (const PulseEntry& f : fired) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == f) {
        list.erase(it);
        break;
      }
    }
  }
}

// Prefix of rejections caused by the user's input or file content; lock and write failures use
// NEW-ALARM-ERROR instead.
constexpr std::string_view INVALID = "NEW-ALARM-INVALID: ";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
constexpr std::string_view RELATIVE_FORMS = "expected +Nm, +Nh, or +NhMm";
constexpr std::string_view ABSOLUTE_FORMS =
    "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// A message file or piped text is the user's own: any size a model might
// write, but not without end.
constexpr std::size_t BODY_MAX_BYTES = platform::TEXT_FILE_MAX_BYTES;

// Strips only trailing LF and CR, so "hi\r\n\n" yields "hi" while leading and inner blanks stay.
std::string_view without_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A signed decimal: an optional sign, then ASCII digits and nothing else,
// within the 64-bit range.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude may reach 2^63 only with a minus sign, since that is the one value whose
  // negation fits. It maps straight to INT64_MIN because negating 2^63 as int64 would overflow.
  constexpr std::uint64_t MAX = 9223372036854775807u;
  auto magnitude = parse_decimal(text, negative ? MAX + 1 : MAX);
  if (!magnitude) return std::nullopt;
  if (negative) return *magnitude == MAX + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

// The instants a due time may name: years 0000 to 9999, the years the
// absolute forms can write and every rendering of a due time can show.
constexpr std::int64_t EARLIEST_DUE = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t LATEST_DUE = 253402300799;    // 9999-12-31T23:59:59Z

std::string out_of_range(std::string_view spec) { return fmt::format("time spec '{}' is out of range", spec); }

// "%Y-%m-%dT%H:%M:%S" exactly, a real date and time of day; absent otherwise.
std::optional<CivilTime> parse_local_reading(std::string_view spec) {
  std::size_t pos = 0;
  auto reading = read_date_and_time(spec, pos, "T");
  // The reading must use the whole spec, and seconds above 59 are refused here whatever
  // read_date_and_time allows.
  if (!reading || pos != spec.size() || reading->second > 59) return std::nullopt;
  return reading;
}

}  // namespace

// The base that parse_time_spec adds relative offsets to.
std::int64_t now_secs() { return platform::unix_now(); }

// Takes the first source that gives text: the words joined by single blanks, else the message
// file, else piped standard input. An empty or unreadable message file is an error and never falls
// through to standard input.
Result<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                              const std::optional<std::string>& message_file) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  // Words that are only whitespace count as absent, but a non-blank joined body is kept verbatim,
  // outer blanks included.
  if (!trim_unicode(joined).empty()) return joined;
  if (message_file) {
    const std::string& shown = *message_file;
    auto text = platform::read_regular_file(platform::path_from_utf8(*message_file), BODY_MAX_BYTES,
                                            platform::FinalLink::Follow);
    if (!text) return Err{fmt::format("{}cannot read message file {}: {}", INVALID, shown, text.error().message())};
    if (!is_valid_utf8(*text))
      return Err{fmt::format("{}cannot read message file {}: {}", INVALID, shown, NOT_UTF8)};
    const std::string_view body = without_trailing_line_ends(*text);
    if (body.empty()) return Err{fmt::format("{}message file {} is empty", INVALID, shown)};
    return std::string(body);
  }
  std::string piped;
  // A terminal on standard input is never read, so an interactive run without words fails at once
  // instead of waiting for typed input.
  if (!platform::standard_input_is_terminal()) {
    auto text = platform::read_standard_input(BODY_MAX_BYTES);
    if (!text) return Err{fmt::format("{}stdin read failed: {}", INVALID, text.error().message())};
    if (!is_valid_utf8(*text)) return Err{fmt::format("{}stdin read failed: {}", INVALID, NOT_UTF8)};
    piped = std::move(*text);
  }
  const std::string_view body = without_trailing_line_ends(piped);
  if (body.empty())
    return Err{fmt::format("{}no message body. Provide positional args, --message-file <path>, or pipe on stdin.",
                           INVALID)};
  return std::string(body);
}

// Flags a body that reads as a rewritten path: a drive letter and `:/` followed by `Program
// Files/Git/`, or containing `gsd-`, `/qor:` or `/claude` in any case, or a body starting with one
// of the listed roots. For example `C:/Program Files/Git/gsd-plan` matches both tests.
bool is_msys_mangled(std::string_view body) {
  const std::string_view t = trim_start_unicode(body);
  const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Leading whitespace is trimmed first, and `t.size() > 2` guards the reads of t[1] and t[2].
  if (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '/') {
    const std::string_view after = t.substr(3);
    if (after.starts_with("Program Files/Git/")) return true;
    const std::string lower = ascii_lower(after);
    for (std::string_view fragment : {"gsd-", "/qor:", "/claude"})
      if (lower.find(fragment) != std::string::npos) return true;
  }
  // Any body starting with these roots is refused, so a message such as `/usr/ is full` also has
  // to come through --message-file or standard input.
  for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
    if (t.starts_with(root)) return true;
  return false;
}

// Takes the spec without its leading '+'. The first 'h' splits hours from an optional minutes part
// ending in 'm'; without an 'h' the whole text must be minutes. For example `1h30m` gives 3600 +
// 1800 = 5400, `90m` gives 5400 too, and `2h` returns 7200 at once.
Result<std::int64_t, std::string> parse_relative_offset(std::string_view rest) {
  std::int64_t seconds = 0;
  const auto hours_at = rest.find('h');
  if (hours_at != std::string_view::npos) {
    // Each number may carry its own sign, so spec `+-5m` gives -300. Only the range check in
    // parse_time_spec bounds the result.
    auto hours = parse_signed(rest.substr(0, hours_at));
    if (!hours) return Err{fmt::format("invalid hours in '{}'", rest)};
    if (__builtin_mul_overflow(*hours, std::int64_t{3600}, &seconds)) return Err{out_of_range(fmt::format("+{}", rest))};
    const std::string_view after = rest.substr(hours_at + 1);
    if (after.empty()) return seconds;
    // Text after the hours that does not end in 'm', such as `1h30` or `1h30s`, is refused.
    if (!after.ends_with('m')) return Err{fmt::format("unrecognized time spec '{}': {}", rest, RELATIVE_FORMS)};
    auto minutes = parse_signed(after.substr(0, after.size() - 1));
    if (!minutes) return Err{fmt::format("invalid minutes in '{}'", rest)};
    std::int64_t minute_secs = 0;
    if (__builtin_mul_overflow(*minutes, std::int64_t{60}, &minute_secs) ||
        __builtin_add_overflow(seconds, minute_secs, &seconds))
      return Err{out_of_range(fmt::format("+{}", rest))};
    return seconds;
  }
  if (!rest.ends_with('m')) return Err{fmt::format("unrecognized time spec '+{}': {}", rest, RELATIVE_FORMS)};
  auto minutes = parse_signed(rest.substr(0, rest.size() - 1));
  if (!minutes) return Err{fmt::format("invalid minutes in '{}'", rest)};
  if (__builtin_mul_overflow(*minutes, std::int64_t{60}, &seconds)) return Err{out_of_range(fmt::format("+{}", rest))};
  return seconds;
}

// RFC 3339 text with its own offset is tried first, then a bare local reading converted through
// the local time zone. A local reading that does not map to exactly one instant is refused as
// ambiguous.
Result<std::int64_t, std::string> parse_absolute_time(std::string_view spec) {
  if (auto instant = parse_rfc3339(spec)) return *instant;
  auto reading = parse_local_reading(spec);
  if (!reading) return Err{fmt::format("unrecognized time spec '{}': {}", spec, ABSOLUTE_FORMS)};
  const platform::LocalInstant instant = platform::local_to_unix(*reading);
  if (instant.kind != platform::LocalInstant::Kind::Unique)
    return Err{fmt::format("ambiguous local datetime '{}'", spec)};
  return instant.unix_secs;
}

// Now is read once before parsing, and only relative specs are added to it. Both kinds must then
// fall within EARLIEST_DUE..LATEST_DUE: `+100000000h` is 3.6e11 seconds past now, beyond
// LATEST_DUE. A time in the past passes and counts as due at once for split_and_fire.
Result<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  const std::int64_t now = now_secs();
  auto due = spec.starts_with('+') ? parse_relative_offset(spec.substr(1)) : parse_absolute_time(spec);
  if (!due) return due;
  std::int64_t at = *due;
  if (spec.starts_with('+') && __builtin_add_overflow(now, *due, &at)) return Err{out_of_range(spec)};
  if (at < EARLIEST_DUE || at > LATEST_DUE) return Err{out_of_range(spec)};
  return at;
}

// Reading, appending and rewriting all happen under the lock, so two concurrent appends both
// survive. A file that exists but does not read as alarms stops the append, and its content is
// left as it is.
Result<void, std::string> append_alarm(const fs::path& path, const PulseEntry& entry) {
  // Past the deadline the entry is not written at all: a write without the
  // lock could erase what the other writer stored meanwhile.
  auto lock = platform::FileLock::acquire(lock_file_for(path), ALARM_FILE_LOCK_TIMEOUT);
  if (!lock)
    return Err{fmt::format("NEW-ALARM-ERROR: could not lock alarm file {} (busy, or not writable); nothing stored",
                           platform::utf8_of(path))};
  std::vector<PulseEntry> list;
  // Existence separates a first alarm, which starts an empty list, from a file that is there but
  // unreadable.
  if (platform::entry_exists(path)) {
    auto current = read_alarm_file(path);
    if (!current)
      return Err{
          fmt::format("{}alarm file {} is not a JSON array; fix or remove it", INVALID, platform::utf8_of(path))};
    list = std::move(*current);
  }
  // New entries go last, so the file keeps insertion order, not due order.
  list.push_back(entry);
  if (auto written = atomic_write_string(path, render_alarm_file(list)); !written)
    return Err{fmt::format("NEW-ALARM-ERROR: could not write alarm file {}: {}", platform::utf8_of(path),
                           written.error().message())};
  return {};
}

// Checks run in order id, time, body, rewritten-path, and each failure prints one line before any
// file is touched. Because the time is parsed before the body, a bad spec never consumes piped
// input. The confirmation shows the due time as local ISO 8601 and as epoch.
ExitStatus run_new_alarm(const cli::Commands::NewAlarm& command) {
  auto self_id = validate_agent_id(command.self_id);
  if (!self_id) return error_line(fmt::format("{}{}", INVALID, self_id.error().display()));
  auto due = parse_time_spec(command.time_spec);
  if (!due) return error_line(due.error());
  auto body = resolve_body(command.message, command.message_file);
  if (!body) return error_line(body.error());
  if (is_msys_mangled(*body))
    return error_line(fmt::format(
        "{}message looks like a path the shell rewrote: '{}'; pass it with --message-file or on standard input",
        INVALID, *body));
  auto path = alarm_file(*self_id);
  if (!path) return stop_with(path.error());
  if (auto stored = append_alarm(*path, PulseEntry{*body, *due}); !stored) return error_line(stored.error());
  const std::string line =
      fmt::format("alarm set for {} at {} (epoch {})\n", *self_id, platform::local_iso8601_at(*due), *due);
  std::fputs(line.c_str(), stdout);
  return 0;
}

// Invalid UTF-8, unparsable JSON or a non-array top level reject the whole text. Inside the array,
// elements lacking `epoch` or `message`, or whose values json::as_i64 or json::as_string reject,
// are skipped: `[{"epoch":5,"message":"a"},{"epoch":"x"}]` yields one entry. A later rewrite
// through render_alarm_file keeps only the parsed entries.
std::optional<std::vector<PulseEntry>> parse_alarm_file(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<PulseEntry> entries;
  for (const json::Json& element : *doc) {
    const json::Json* epoch = json::find(element, "epoch");
    const json::Json* message = json::find(element, "message");
    if (epoch == nullptr || message == nullptr) continue;
    auto e = json::as_i64(*epoch);
    const std::string* m = json::as_string(*message);
    if (e && m != nullptr) entries.push_back(PulseEntry{*m, *e});
  }
  return entries;
}

// A read failure and a parse failure both come back as nullopt.
std::optional<std::vector<PulseEntry>> read_alarm_file(const fs::path& path) {
  auto text = platform::read_record_file(path);
  if (!text) return std::nullopt;
  return parse_alarm_file(*text);
}

// One file per Self id in the pulse folder, `<id>.json`; an error while building that path comes
// back as the PathResult error.
PathResult alarm_file(const PerchId& self_id) { return joined(pulse_dir(), self_id.str() + ".json"); }

// A missing file, or one whose existence cannot be checked, gives an empty PulseFile. The mtime is
// kept only when it could be read and the entries only when they parse, each independently of the
// other.
PulseFile load_with_mtime(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  PulseFile file;
  auto when = fs::last_write_time(path, ec);
  if (!ec) file.mtime = when;
  if (auto entries = read_alarm_file(path)) file.entries = std::move(*entries);
  return file;
}

// Each entry becomes an object with `epoch` and `message`, in list order and pretty-printed, which
// is the form parse_alarm_file reads back.
std::string render_alarm_file(const std::vector<PulseEntry>& entries) {
  json::Json doc = json::Json::array();
  for (const PulseEntry& e : entries) {
    json::Json item = json::Json::object();
    item["epoch"] = e.epoch;
    item["message"] = e.message;
    doc.push_back(std::move(item));
  }
  return json::dump_pretty(doc);
}

// The write result is dropped, so callers of edit_alarm_file learn of no write failure.
void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
  (void)atomic_write_string(path, render_alarm_file(entries));
}

// Runs `edit` on the file's current entries and writes the result back, returning that list. When
// the file cannot be read, `fallback` is edited instead, or an empty list when there is none.
std::vector<PulseEntry> edit_alarm_file(const fs::path& path,
                                        const std::function<void(std::vector<PulseEntry>&)>& edit,
                                        const std::optional<std::vector<PulseEntry>>& fallback) {
  // Without the lock in time the change is still written: a lost race costs
  // at most the other writer's latest change, never a damaged file.
  auto lock = platform::FileLock::acquire(lock_file_for(path), ALARM_FILE_LOCK_TIMEOUT);
  // `lock` stays in scope until return, so when acquired it spans the read, the edit and the
  // write.
  auto current = read_alarm_file(path);
  std::vector<PulseEntry> list = current ? std::move(*current) : fallback.value_or(std::vector<PulseEntry>{});
  edit(list);
  write_back(path, list);
  return list;
}

// Returns the smallest epoch strictly after now, matching split_and_fire, which treats epoch <=
// now as already fired. With now 100, epochs [99, 150, 120] give 120.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
  const std::int64_t now = platform::unix_now();
  std::optional<std::int64_t> next;
  for (const PulseEntry& e : entries)
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  return next;
}

// Each body carries its own due time and the single firing time shared by the batch, as `TIMED
// PULSE (target=<due>; fired=<now>): <message>`. It is spooled with `target` given as both ids.
void fire_pulses(const std::vector<PulseEntry>& due, const PerchId& target) {
  if (due.empty()) return;
  const std::string fired = platform::now_local_iso8601();
  std::vector<std::string> bodies;
  bodies.reserve(due.size());
  for (const PulseEntry& entry : due) {
    const std::string at = platform::local_iso8601_at(entry.epoch);
    trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + at + " message=" + entry.message);
    bodies.push_back("TIMED PULSE (target=" + at + "; fired=" + fired + "): " + entry.message);
  }
  // Alarms due together are stored together: one opening and one commit
  // for all of them. When that fails, each is stored on its own, so that one
  // failure costs no other alarm; each is reported as if fired alone.
  const std::string& id = target.str();
  // Returns an empty string on success, else the report line. Exceptions are caught here, so a
  // throw from the spool cannot escape and skip the remaining bodies.
  const auto store = [&](const std::vector<std::string>& some) -> std::string {
    try {
      auto stored = spool_messages(target, target, some);
      return stored ? "" : "[FIRE-ERROR] spool write failed for " + id + ": " + stored.error().message;
    } catch (...) {
      return "[FIRE-PANIC] " + id + ": Any { .. }";
    }
  };
  const std::string together = store(bodies);
  for (const std::string& body : bodies) {
    // When the joint store worked, or there is only one body, its outcome stands for every body;
    // otherwise each body is stored alone. For example, three bodies whose joint store failed lead
    // to three single stores, each failure printed on its own.
    const std::string outcome = together.empty() || bodies.size() == 1 ? together : store({body});
    if (outcome.empty())
      trace_line("[FIRE] spooled to " + id);
    else
      print_err(outcome);
  }
}

// Fires the due entries without touching any file and returns the pending ones with the count
// fired.
std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(const std::vector<PulseEntry>& entries,
                                                                    const PerchId& target) {
  auto [fired, pending] = split_and_fire(entries, target);
  return {std::move(pending), fired.size()};
}

// Fires what is due in the in-memory cache, then removes exactly those entries from the file and
// replaces the cache with the file's new content, so alarms appended meanwhile by another process
// enter the cache. With nothing due, the file is left untouched.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const PerchId& target, const fs::path& path) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  if (trace::enabled())
    trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(platform::unix_now()) + ", entries: " + render_for_trace(cache));
  const auto split = split_and_fire(cache, target);
  const std::vector<PulseEntry>& fired = split.first;
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(fired.size()) + ", remaining=" +
             std::to_string(split.second.size()));
  if (fired.empty()) return;
  // When the file cannot be read, the pending entries become its new content.
  cache = edit_alarm_file(
      path, [&](std::vector<PulseEntry>& list) { remove_fired(list, fired); }, split.second);
}

}  // namespace kiv::new_alarm
