#include "commands/ring.hpp"

#include <set>
#include <string>
#include <thread>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/poll.hpp"
#include "commands/report.hpp"
#include "commands/send.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "registry/home.hpp"
#include "registry/perch_path.hpp"
#include "transport/event_line.hpp"
#include "transport/inbox.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view COMMAND = "ring";
constexpr auto CHECK_INTERVAL = 100ms;

std::chrono::seconds wait_bound() {
  auto text = platform::get_env_nonempty(RING_TIMEOUT_ENV);
  if (!text) return RING_DEFAULT_WAIT;
  auto secs = parse_decimal(*text, UINT32_MAX);
  return secs ? std::chrono::seconds(*secs) : RING_DEFAULT_WAIT;
}

// A message `poll` would print: a pulse line, or one that makes an event
// line (informational notices from others make none and stay queued).
bool printable(std::string_view self_id, std::string_view from, std::string_view body) {
  return poll::line_for_message(self_id, from, body).has_value();
}

void print_as_poll(std::string_view self_id, std::string_view from, std::string_view body) {
  if (auto line = poll::line_for_message(self_id, from, body)) (void)emit_event_line(*line, false);
}

// What was in FROM's mailboxes before the message went out: only what comes
// later can be the reply.
struct Baseline {
  std::int64_t last_row_id = 0;
  std::set<std::string> inbox_files;
};

Result<Baseline, std::string> take_baseline(const fs::path& perch) {
  Baseline baseline;
  if (spool_exists_at(perch)) {
    auto last = last_row_id_at(perch);
    if (!last) return Err{"could not read the spool of " + perch.filename().string() + ": " + last.error().message};
    baseline.last_row_id = *last;
  }
  for (const fs::path& file : inbox_message_files_at(perch)) baseline.inbox_files.insert(file.filename().string());
  return baseline;
}

struct Reply {
  std::string body;
};

// The first new spool row from the target, taken alone; the spool is read
// only once it exists, so that waiting creates nothing.
std::optional<Reply> take_from_spool(const fs::path& perch, const Baseline& baseline, std::string_view self_id,
                                     std::string_view target) {
  if (!spool_exists_at(perch)) return std::nullopt;
  auto row = take_first_matching_at(perch, baseline.last_row_id, [&](const SpooledMessage& m) {
    return m.from_id == target && printable(self_id, target, m.body);
  });
  // A failed read (a busy database, say) is tried again at the next check.
  if (!row || !*row) return std::nullopt;
  return Reply{std::move((*row)->body)};
}

// The first new inbox file from the target; files from others stay, and are
// remembered so that they are read once.
std::optional<Reply> take_from_inbox(const fs::path& perch, Baseline& baseline, std::string_view self_id,
                                     std::string_view target) {
  for (const fs::path& file : inbox_message_files_at(perch)) {
    std::string name = file.filename().string();
    if (baseline.inbox_files.count(name)) continue;
    auto text = platform::read_file(file);
    if (!text) continue;
    auto payload = split_frame_payload(*text);
    if (payload.sender != target || !printable(self_id, target, payload.body)) {
      baseline.inbox_files.insert(std::move(name));
      continue;
    }
    if (take_inbox_file(file)) return Reply{std::move(payload.body)};
  }
  return std::nullopt;
}

}  // namespace

ExitStatus run_ring(const cli::Commands::Ring& command) {
  if (!command.from || command.from->empty())
    return command_error(
        COMMAND, "FROM is missing: name the perch that the reply comes to (kiv ring " + command.target + " <FROM>)");
  const std::string& target = command.target;
  const std::string& from = *command.from;
  if (target == from) return command_error(COMMAND, "TARGET and FROM are the same perch");
  for (const std::string& id : {target, from})
    if (auto valid = validate_perch_id(id); !valid) return command_error(COMMAND, valid.error().display());
  auto kivery = kivery_dir();
  if (!kivery) return stop_with(kivery.error());
  auto perch = perch_path::resolve_checked(from, ParentHint::Infer);
  if (!perch) return command_error(COMMAND, perch.error().message);

  auto baseline = take_baseline(*perch);
  if (!baseline) return command_error(COMMAND, baseline.error());
  auto body = read_message_from_stdin();
  if (!body) return command_error(COMMAND, body.error());
  if (auto sent = send_message(target, from, *body, false); !sent) return command_error(COMMAND, sent.error());

  const auto bound = wait_bound();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto reply = take_from_spool(*perch, *baseline, from, target);
    if (!reply) reply = take_from_inbox(*perch, *baseline, from, target);
    if (reply) {
      print_as_poll(from, target, reply->body);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(CHECK_INTERVAL);
  }
  std::string text = "no reply from " + target + " to " + from + " within " + std::to_string(bound.count()) + " s";
  // A running listener of FROM receives the reply itself, over TCP.
  if (lookup_address(from, *kivery))
    text += " (" + from + " has a running listener, which takes replies directly)";
  return command_error(COMMAND, text);
}

}  // namespace kiv
