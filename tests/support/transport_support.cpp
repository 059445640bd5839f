#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/deadline_scale.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/transport_support.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv::testing {

SpoolResult<FrameStored> store_frame_message(sqlite::Database& spool, const std::filesystem::path& perch,
                                             std::string_view from, std::string_view body, std::uint16_t sender_port,
                                             const std::function<bool()>& withdrawn) {
  auto stored = store_frame_messages(spool, perch, {FrameToStore{from, body, sender_port}},
                                    [&] { return std::vector<bool>{withdrawn && withdrawn()}; });
  if (!stored) return Err{stored.error()};
  return stored->front();
}

void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid) {
  auto db = open_registry(kivery);
  if (!db) throw std::runtime_error(db.error().message);
  auto stmt =
      db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')");
  if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, address) || !stmt->bind(3, pid) || !stmt->run())
    throw std::runtime_error("cannot write a registry row");
}

std::filesystem::path write_perch(const std::filesystem::path& dir, const PerchSpec& spec) {
  auto info = InfoJson::create(dir.filename().string(), "listen", 1, spec.session_id, spec.state, spec.parent_pid,
                               std::nullopt);
  info.pid = spec.pid;
  write_file(info_file_at(dir), info.to_json());
  if (spec.ready) write_file(ready_file_at(dir), "");
  return dir;
}

std::vector<std::string> pending_rows(const std::filesystem::path& perch) {
  auto rows = peek_all_at(perch);
  if (!rows) throw std::runtime_error("cannot read the spool: " + rows.error().message);
  std::vector<std::string> out;
  for (const auto& m : *rows) out.push_back(m.from_id + "|" + m.body);
  return out;
}

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string msg_line(std::string_view from, std::string_view escaped_body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(escaped_body) + "</EVENT>";
}

std::string read_until_closed(platform::TcpStream& stream, std::chrono::milliseconds timeout) {
  const auto deadline = platform::SteadyClock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = stream.read_some(buf, sizeof buf, deadline);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

std::chrono::milliseconds held_up_after() {
  return std::min<std::chrono::milliseconds>(platform::scaled_deadline(FRAME_IO_TIMEOUT) / 2, HUNG_AFTER);
}

std::uint32_t dead_pid() {
  auto run = platform::run_child({.program = "sh", .args = {"-c", "echo $$"}});
  if (!run) throw std::runtime_error("cannot start sh");
  return static_cast<std::uint32_t>(std::stoul(run->out));
}

KIV_TEST_PROBE("idle") {
  for (;;) ::pause();
}

namespace {

// The system shows a fresh process's arguments only once its start is
// through, a moment after the spawn has returned.
void wait_until_shown(const BackgroundProcess& process, std::size_t args) {
  const bool shown = wait_until([&] {
    auto image = platform::read_process_image(process.pid());
    return image && image->args.size() >= args;
  });
  if (!shown) throw std::runtime_error("the stand-in did not start");
}

// This test program with `args`, idle.
std::unique_ptr<BackgroundProcess> idle_test_program(std::vector<std::string> args) {
  const std::size_t count = args.size() + 1;
  auto process = std::make_unique<BackgroundProcess>(platform::ChildSpec{
      .program = self_executable().string(),
      .args = std::move(args),
      .env = {{PROBE_ENV, "idle"}},
  });
  wait_until_shown(*process, count);
  return process;
}

}  // namespace

ListenerStandIn::ListenerStandIn(std::string_view id, Checker checker) {
  if (checker == Checker::Binary) {
    home_ = std::make_unique<KivHome>();
    process_ = std::make_unique<BackgroundProcess>(
        home_->spec({"poll", std::string(id), "listen", "--timeout", "3600000"}));
    wait_until_shown(*process_, 3);
  } else {
    process_ = idle_test_program({"poll", std::string(id), "listen"});
  }
}

ListenerStandIn::~ListenerStandIn() = default;

std::uint32_t ListenerStandIn::pid() const { return process_->pid(); }

std::optional<int> ListenerStandIn::wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

WrapperStandIn::WrapperStandIn(std::string_view self_id)
    : process_(idle_test_program(
          {"_psyche-wrapper", std::string(self_id), "300", "1", std::string(self_id) + "-psyche-1-00-00", "0"})) {}

std::uint32_t WrapperStandIn::pid() const { return process_->pid(); }

std::optional<int> WrapperStandIn::wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

}  // namespace kiv::testing
