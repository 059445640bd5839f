// One long message (16 MiB) on every road that prints it, each a whole
// process: its peak memory and how long it takes.
// - a listener in stream mode, `kiv poll <id> listen`, its parts read as a
//   stream reader reads them;
// - `kiv poll <id> listen --once`, for a stream reader, for a Dazeza
//   (`--psyche`, the line whole), and for a Dazeza under its wrapper
//   (`KIV_UNDER_WRAPPER=1`: the message is held in the spool for the wrapper
//   to mark);
// - the message hooks `hook-check` and `hook-prompt`, which print the
//   `kiv_messages` block;
// each for a message that came by the spool, by a TCP frame and by an inbox
// file, where the road takes that way (the hooks read no frame).
//
// Each iteration runs the road twice in a fresh home: with a one-line message
// (the program's idle baseline on that road) and with the long one. The
// counters: the body's size, both peaks, the peak above the baseline in
// multiples of the body (target: at most 3), and both times (from the start
// of the process to the last line read, or to its end for a hook). Every
// program measured is KIV_BENCH_BINARY when set.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_support.hpp"
#include "hooks/current_version.hpp"
#include "platform/env.hpp"
#include "registry/handoff_target.hpp"
#include "transport/delivery.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace {

using namespace kiv;
using namespace kiv::bench;
using Clock = std::chrono::steady_clock;

constexpr auto LINE_TIMEOUT = std::chrono::seconds(60);
const std::string ID = "bob", SENDER = "alice", SESSION = "11111111-2222-4333-8444-555555555555";

enum class Road { Stream, Once, OncePsyche, OnceUnderWrapper, HookCheck, HookPrompt };
enum class Way { Spool, Frame, Inbox };

bool is_hook(Road road) { return road == Road::HookCheck || road == Road::HookPrompt; }

// Prose with every character the printing escapes (and a CR LF), 2-, 3- and
// 4-byte characters: its escaped form is about 1.4 times as long. As long as
// a frame can carry it with its header.
const std::string& long_body() {
  static const std::string body = [] {
    const std::string unit = "Ada said: \"5 < 6 & 7 > 3\" \u2014 caf\u00e9 \U0001F600 ok\r\nnext line\ttab\n";
    std::string text;
    const std::size_t size = MAX_MESSAGE_BYTES - 64;
    text.reserve(size);
    while (text.size() + unit.size() <= size) text += unit;
    return text;
  }();
  return body;
}

struct Run {
  double ms = 0;
  long peak_kib = 0;
};

// The perch of a Self whose Claude Code session is SESSION, as the hooks
// find it, on a machine that has seen this version.
void write_self_perch(const ScopedHome& home) {
  const fs::path perch = home.kivery() / ID;
  write_text(perch / "info.json",
             fmt::format(R"({{"kiv_id":"{}","started":"2026-01-01T00:00:00Z","mode":"listen","pid":"BUSY",)"
                         R"("session_id":"{}","state":"live"}})",
                         ID, SESSION));
  write_text(perch / "ready", "");
  write_text(home.root() / "qor" / "last-seen-version.json", fmt::format(R"({{"version":"{}"}})", current_version()));
}

std::vector<std::string> listener_argv(Road road) {
  std::vector<std::string> argv{kiv_binary(), "poll", ID, "listen"};
  if (road != Road::Stream) argv.emplace_back("--once");
  if (road == Road::OncePsyche || road == Road::OnceUnderWrapper) argv.emplace_back("--psyche");
  return argv;
}

// Reads one message's lines: its parts, or its one whole line.
bool read_message(LineChild& child) {
  auto first = child.read_line(LINE_TIMEOUT);
  if (!first) return false;
  constexpr std::string_view PART_ONE = "<EVENT-PART seq=\"1/";
  if (!first->starts_with(PART_ONE)) return true;
  const std::size_t parts = std::stoul(first->substr(PART_ONE.size()));
  for (std::size_t i = 1; i < parts; ++i)
    if (!child.read_line(LINE_TIMEOUT)) return false;
  return true;
}

// The listener has let the message go: its row marked, its file removed.
bool let_go(const fs::path& perch) {
  auto pending = pending_count_at(perch);
  return pending && *pending == 0 && inbox_message_files_at(perch).empty();
}

Run run_listener(Road road, Way way, const std::string& body, const ScopedHome& home) {
  const fs::path perch = home.kivery() / ID;
  const bool under_wrapper = road == Road::OnceUnderWrapper;
  if (under_wrapper) platform::set_env(UNDER_WRAPPER_ENV, "1");
  const auto start = Clock::now();
  LineChild listener(listener_argv(road));
  if (under_wrapper) platform::unset_env(UNDER_WRAPPER_ENV);
  std::optional<DeliveryOutcome> sent;
  std::thread sender([&] {
    if (way != Way::Frame) return;
    if (wait_until([&] { return lookup_pid(ID, home.kivery()).has_value(); }, std::chrono::seconds(10)))
      sent = deliver_to_perch(validate_perch_id(ID).value(), validate_perch_id(SENDER).value(), body).outcome;
  });
  const bool read = read_message(listener);
  const auto elapsed = Clock::now() - start;
  sender.join();
  if (!read) throw std::runtime_error("the listener printed no whole message");
  if (way == Way::Frame && sent != DeliveryOutcome::SentOverTcp) throw std::runtime_error("the frame was not taken");
  // Under the wrapper the message stays held for the wrapper to mark.
  if (!under_wrapper && !wait_until([&] { return let_go(perch); }, std::chrono::seconds(30)))
    throw std::runtime_error("the listener did not let the message go");
  return Run{to_ms(elapsed), listener.stop()};
}

Run run_hook(Road road, const ScopedHome&) {
  const std::string input =
      fmt::format(R"({{"session_id":"{}","transcript_path":"/tmp/{}.jsonl","cwd":"/tmp","hook_event_name":"{}"}})",
                  SESSION, SESSION, road == Road::HookCheck ? "PreToolUse" : "UserPromptSubmit");
  const auto start = Clock::now();
  const long peak = peak_rss_kib({kiv_binary(), road == Road::HookCheck ? "hook-check" : "hook-prompt"}, input);
  const auto elapsed = Clock::now() - start;
  if (peak == 0) throw std::runtime_error("the hook failed");
  return Run{to_ms(elapsed), peak};
}

// One run of the road in a fresh home, for `body` that came by `way`.
Run run_road(Road road, Way way, const std::string& body) {
  ScopedHome home;
  const fs::path perch = home.kivery() / ID;
  if (is_hook(road)) write_self_perch(home);
  if (way == Way::Spool && !spool_message_at(perch, SENDER, body)) throw std::runtime_error("cannot spool");
  if (way == Way::Inbox) write_to_inbox_at(perch, SENDER, body);
  return is_hook(road) ? run_hook(road, home) : run_listener(road, way, body, home);
}

void BM_LongMessage(benchmark::State& state, Road road, Way way) {
  const std::string& body = long_body();
  const std::string short_body = "a message of one line & <nothing> more";
  std::vector<double> ms, base_ms;
  long peak = 0, base = 0;
  for (auto _ : state) {
    try {
      const Run idle = run_road(road, way, short_body);
      const Run run = run_road(road, way, body);
      state.SetIterationTime(run.ms / 1000.0);
      ms.push_back(run.ms);
      base_ms.push_back(idle.ms);
      peak = std::max(peak, run.peak_kib);
      base = std::max(base, idle.peak_kib);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  const double body_mib = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["body_MiB"] = body_mib;
  state.counters["peak_MiB"] = mib(peak);
  state.counters["base_MiB"] = mib(base);
  state.counters["above_x_body"] = (mib(peak) - mib(base)) / body_mib;
  state.counters["ms"] = distribution(ms).median;
  state.counters["base_ms"] = distribution(base_ms).median;
}

#define LONG_MESSAGE(name, road, way)                                                                        \
  BENCHMARK_CAPTURE(BM_LongMessage, name, road, way)                                                         \
      ->UseManualTime()                                                                                      \
      ->Unit(benchmark::kMillisecond)                                                                        \
      ->Iterations(3)

LONG_MESSAGE(stream_spool, Road::Stream, Way::Spool);
LONG_MESSAGE(stream_frame, Road::Stream, Way::Frame);
LONG_MESSAGE(stream_inbox, Road::Stream, Way::Inbox);
LONG_MESSAGE(once_spool, Road::Once, Way::Spool);
LONG_MESSAGE(once_frame, Road::Once, Way::Frame);
LONG_MESSAGE(once_inbox, Road::Once, Way::Inbox);
LONG_MESSAGE(once_psyche_spool, Road::OncePsyche, Way::Spool);
LONG_MESSAGE(once_psyche_frame, Road::OncePsyche, Way::Frame);
LONG_MESSAGE(once_psyche_inbox, Road::OncePsyche, Way::Inbox);
LONG_MESSAGE(under_wrapper_spool, Road::OnceUnderWrapper, Way::Spool);
LONG_MESSAGE(under_wrapper_frame, Road::OnceUnderWrapper, Way::Frame);
LONG_MESSAGE(under_wrapper_inbox, Road::OnceUnderWrapper, Way::Inbox);
LONG_MESSAGE(hook_check_spool, Road::HookCheck, Way::Spool);
LONG_MESSAGE(hook_check_inbox, Road::HookCheck, Way::Inbox);
LONG_MESSAGE(hook_prompt_spool, Road::HookPrompt, Way::Spool);
LONG_MESSAGE(hook_prompt_inbox, Road::HookPrompt, Way::Inbox);

}  // namespace
