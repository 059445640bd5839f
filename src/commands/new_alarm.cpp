#include "commands/new_alarm.hpp"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/trace.hpp"
#include "registry/home.hpp"
#include "transport/spool.hpp"

namespace kiv::new_alarm {
namespace fs = std::filesystem;
namespace {

void print_err(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

void trace_line(const std::string& line) {
  if (trace::enabled()) print_err(line);
}

// The entries of a file that reads as an alarm list; absent when the file is
// missing, unreadable or not a JSON array.
std::optional<std::vector<PulseEntry>> read_entries(const fs::path& path) {
  auto text = platform::read_record_file(path);
  if (!text) return std::nullopt;
  return parse_alarm_file(*text);
}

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
    out += "(" + std::to_string(entries[i].epoch) + ", " + json::dump_compact(json::Json(entries[i].message)) + ")";
  }
  return out + "]";
}

// Fires the due entries; the fired ones and the pending ones, in order.
std::pair<std::vector<PulseEntry>, std::vector<PulseEntry>> split_and_fire(const std::vector<PulseEntry>& entries,
                                                                         std::string_view target) {
  const std::int64_t now = platform::unix_now();
  std::vector<PulseEntry> fired, pending;
  for (const PulseEntry& entry : entries) {
    if (entry.epoch > now) {
      pending.push_back(entry);
    } else {
      fire_pulse(entry, target);
      fired.push_back(entry);
    }
  }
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

}  // namespace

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

PathResult alarm_file(std::string_view self_id) { return joined(pulse_dir(), std::string(self_id) + ".json"); }

PulseFile load_with_mtime(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  PulseFile file;
  auto when = fs::last_write_time(path, ec);
  if (!ec) file.mtime = when;
  if (auto entries = read_entries(path)) file.entries = std::move(*entries);
  return file;
}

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

void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
  (void)atomic_write_string(path, render_alarm_file(entries));
}

std::vector<PulseEntry> edit_alarm_file(const fs::path& path,
                                        const std::function<void(std::vector<PulseEntry>&)>& edit,
                                        const std::optional<std::vector<PulseEntry>>& fallback) {
  // Without the lock in time the change is still written: a lost race costs
  // at most the other writer's latest change, never a damaged file.
  auto lock = platform::FileLock::acquire(lock_file_for(path), ALARM_FILE_LOCK_TIMEOUT);
  auto current = read_entries(path);
  std::vector<PulseEntry> list = current ? std::move(*current) : fallback.value_or(std::vector<PulseEntry>{});
  edit(list);
  write_back(path, list);
  return list;
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
  const std::int64_t now = platform::unix_now();
  std::optional<std::int64_t> next;
  for (const PulseEntry& e : entries)
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  return next;
}

void fire_pulse(const PulseEntry& entry, std::string_view target) {
  const std::string fired = platform::now_local_iso8601();
  const std::string due = platform::local_iso8601_at(entry.epoch);
  trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + due + " message=" + entry.message);
  std::string body = "TIMED PULSE (target=" + due + "; fired=" + fired + "): " + entry.message;
  const std::string id(target);
  try {
    auto stored = spool_message(target, target, body);
    if (stored)
      trace_line("[FIRE] spooled to " + id);
    else
      print_err("[FIRE-ERROR] spool write failed for " + id + ": " + stored.error().message);
  } catch (...) {
    print_err("[FIRE-PANIC] " + id + ": Any { .. }");
  }
}

std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(const std::vector<PulseEntry>& entries,
                                                                    std::string_view target) {
  auto [fired, pending] = split_and_fire(entries, target);
  return {std::move(pending), fired.size()};
}

void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view target, const fs::path& path) {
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
  cache = edit_alarm_file(
      path, [&](std::vector<PulseEntry>& list) { remove_fired(list, fired); }, split.second);
}

}  // namespace kiv::new_alarm
