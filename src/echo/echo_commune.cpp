#include "echo/echo_commune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "context/claude_timeout.hpp"
#include "context/context_blocks.hpp"
#include "echo/commune_dispatch.hpp"
#include "echo/excerpt.hpp"
#include "echo/summarizer.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Args = cli::Commands::EchoCommune;

constexpr std::string_view EXCERPT_PREFIX = "echo-input-";
constexpr std::string_view EXCERPT_SUFFIX = ".jsonl";
// Names after the run's own second that a run tries for its excerpt before
// it gives up: one per run that started in the same second or just after.
constexpr std::int64_t EXCERPT_NAME_TRIES = 1000;

// The run's ids, checked where the command line gives them.
struct Ids {
  AgentId self;
  PerchId psyche;
};

// Every id becomes a path or a delivery target: none is used unchecked.
Result<Ids, std::string> checked_ids(const Args& args) {
  if (auto ok = validate_session_id(args.session_uuid); !ok) return Err{ok.error().display()};
  auto self = validate_agent_id(args.self_id);
  if (!self) return Err{self.error().display()};
  PerchId psyche = psyche_id_of(*self);
  if (args.psyche_id != psyche)
    return Err{fmt::format("psyche id '{}' is not '{}-psyche'", printable(args.psyche_id), args.self_id)};
  return Ids{std::move(*self), std::move(psyche)};
}

bool is_transcript_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct ExcerptRun {
  ExcerptSource source;
  fs::path transcript{};
  fs::path file{};  // the excerpt written (Ok only)
};

// The first free name from the run's own second on, created exclusively: a
// run that started in the same second keeps its own file, which its
// summarizer may be reading.
Result<fs::path, std::error_code> write_excerpt_file(std::int64_t run_start, std::string_view text) {
  for (std::int64_t i = 0; i < EXCERPT_NAME_TRIES; ++i) {
    auto path = echo_input_path(run_start + i);
    if (!path) return Err{std::make_error_code(std::errc::io_error)};
    const std::error_code ec = platform::create_file_exclusive(*path, text);
    if (!ec) return *path;
    if (ec != std::errc::file_exists) return Err{ec};
  }
  return Err{std::make_error_code(std::errc::file_exists)};
}

Result<ExcerptRun, Stop> cut_excerpt(const Args& args, const Ids& ids, std::int64_t run_start) {
  auto transcript = find_session_transcript(ids.self, args.session_uuid);
  if (!transcript) return Err{transcript.error()};
  if (!*transcript) return ExcerptRun{ExcerptSource::missing()};
  const fs::path& path = **transcript;
  auto excerpt = read_excerpt(path, read_last_commune_epoch(ids.self), ECHO_EXCERPT_TAIL_CAP);
  if (!excerpt) return ExcerptRun{excerpt_failure(excerpt.error()), path};
  auto file = write_excerpt_file(run_start, excerpt->text);
  if (!file) return ExcerptRun{ExcerptSource::io_err(file.error().message()), path};
  return ExcerptRun{ExcerptSource::ok(excerpt->stats), path, std::move(*file)};
}

// Excerpts are kept a day for inspection, by the second their name gives.
void remove_stale_excerpts(const fs::path& folder, std::int64_t run_start, const fs::path& own) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = platform::utf8_of(it->path().filename());
    if (!name.starts_with(EXCERPT_PREFIX) || !name.ends_with(EXCERPT_SUFFIX) || it->path() == own) continue;
    const std::string_view digits = std::string_view(name).substr(
        EXCERPT_PREFIX.size(), name.size() - EXCERPT_PREFIX.size() - EXCERPT_SUFFIX.size());
    auto epoch = parse_decimal(digits, static_cast<std::uint64_t>(run_start));
    if (epoch && static_cast<std::int64_t>(*epoch) < run_start - ECHO_EXCERPT_KEEP_SECS) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

enum class SummaryState { Skipped, Answered, Failed };

struct Summary {
  SummaryState state = SummaryState::Skipped;
  std::vector<std::string> markers{};
  std::string reason{};  // Failed only
};

Summary summarize(const Args& args, const Ids& ids, const ExcerptRun& run, std::string_view blocks,
                  const fs::path& psyche) {
  // Without an excerpt there is nothing for a summarizer to read.
  if (run.source.kind != ExcerptSource::Kind::Ok) return {};
  const std::string prompt =
      build_echo_prompt(ids.self, blocks, platform::utf8_of(run.file), platform::utf8_of(run.transcript), args.source);
  auto command =
      build_summarizer_command(psyche, platform::utf8_of(psyche), platform::utf8_of(run.transcript.parent_path()));
  auto markers = run_summarizer(std::move(command), prompt, claude_timeout(SUMMARIZER_TIMEOUT));
  if (!markers) return {SummaryState::Failed, {}, markers.error()};
  return {SummaryState::Answered, std::move(*markers), {}};
}

// One failed delivery must not keep the others from being made.
template <class Deliver>
void guarded(Deliver&& deliver) noexcept {
  try {
    deliver();
  } catch (...) {
  }
}

// Delivers the markers; the Self is never left without its context when
// it was to get one: with nothing reaching it from the summary, it gets the
// stored snapshot (the Dazeza gets no envelope then).
void deliver_summary(const Args& args, const Ids& ids, const Summary& summary, std::string_view blocks,
                     std::int64_t run_start) {
  const std::optional<std::string> snapshot = snapshot_two_slice_body(blocks);
  const bool has_envelopes = std::any_of(summary.markers.begin(), summary.markers.end(),
                                         [](const std::string& marker) { return !marker.empty(); });
  // Nothing to send: no stamp is taken (its git probes would only cost).
  if (!has_envelopes && !(args.forward_to_self && snapshot)) return;

  const std::string timestamp = platform::local_iso8601_at(run_start);
  const Stamp stamp = resolve_self_project_stamp(ids.self);
  bool self_reached = false;
  // The dispatch hands back the ids it is given below: the Dazeza is
  // `ids.psyche`, and the Self `ids.self`, written to by its Dazeza.
  const CommuneDeliveries deliveries{
      .to_psyche = [&](std::string_view, std::string_view body) {
        guarded([&] { deliver_body_anonymous(ids.psyche, body); });
      },
      .to_self =
          [&](std::string_view, std::string_view, std::string_view body) {
            self_reached = true;
            guarded([&] { deliver_body(ids.self, ids.psyche, body); });
          },
      .self_body_override = [&](std::string_view marker) -> std::optional<std::string> {
        if (snapshot && two_slice_effectively_empty(std::string(marker))) return snapshot;
        return std::nullopt;
      },
  };
  if (has_envelopes)
    dispatch_commune_markers(ids.self, ids.psyche, summary.markers, timestamp, stamp, args.forward_to_self, deliveries);
  if (args.forward_to_self && !self_reached && snapshot) {
    deliveries.to_self(ids.self, ids.psyche,
                       compose_echo_commune(ids.psyche, timestamp, stamp, ECHO_COMMUNE_NOTE, *snapshot));
  }
}

// The cursor moves forward only: a commune that set a later value while this
// run worked keeps it.
void advance_commune_cursor(const AgentId& self_id, std::int64_t epoch) {
  if (read_last_commune_epoch(self_id) < epoch) write_last_commune_epoch(self_id, epoch);
}

std::string summary_text(const Summary& summary) {
  switch (summary.state) {
    case SummaryState::Answered:
      return "ok";
    case SummaryState::Skipped:
      return "skipped";
    case SummaryState::Failed:
      break;
  }
  return "failed: " + printable(summary.reason);
}

}  // namespace

Result<std::optional<fs::path>, Stop> find_session_transcript(const AgentId& self_id, std::string_view session_uuid) {
  auto root = claude_projects_root();
  if (!root) return Err{root.error()};
  const std::string file = fmt::format("{}.jsonl", session_uuid);
  if (auto record = read_legacy_perch_project(self_id); record && record->second) {
    fs::path recorded = *root / encode_project_path(*record->second) / file;
    if (is_transcript_file(recorded)) return std::optional<fs::path>(std::move(recorded));
  }
  // The session may have run in another folder than the record names.
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return std::optional<fs::path>();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    fs::path candidate = it->path() / file;
    if (is_transcript_file(candidate)) return std::optional<fs::path>(std::move(candidate));
  }
  return std::optional<fs::path>();
}

ExitStatus run_echo_commune(const Args& args) {
  auto ids = checked_ids(args);
  if (!ids) {
    (void)command_error(cli::Commands::EchoCommune::COMMAND, ids.error());
    return 2;
  }
  auto psyche = psyche_dir();
  if (!psyche) return stop_with(psyche.error());
  // The one instant of the run: the excerpt's name, the envelopes' time and
  // where the cursor moves.
  const std::int64_t run_start = platform::unix_now();

  auto run = cut_excerpt(args, *ids, run_start);
  if (!run) return stop_with(run.error());
  remove_stale_excerpts(*psyche, run_start, run->file);

  const std::string blocks = build_current_context_blocks(ids->self);
  const Summary summary = summarize(args, *ids, *run, blocks, *psyche);
  deliver_summary(args, *ids, summary, blocks, run_start);

  // Turns a failed summarizer never saw are left for the next fire.
  const bool io_err = run->source.kind == ExcerptSource::Kind::IoErr;
  if (should_bump_cursor(run->source) && (io_err || summary.state == SummaryState::Answered))
    advance_commune_cursor(ids->self, run_start);

  const ExcerptTag tag = excerpt_source_tag(run->source);
  std::fputs(fmt::format("[ECHO-COMMUNE] self={} excerpt={} bytes={} lines={} unreadable={} markers={} summarizer={}\n",
                         args.self_id, tag.tag, tag.bytes, tag.lines, tag.unreadable, summary.markers.size(),
                         summary_text(summary))
                 .c_str(),
             stderr);
  return summary.state == SummaryState::Failed ? 1 : 0;
}

}  // namespace kiv
