#include "support/transport_support.hpp"

#include <stdexcept>
#include <string>

#include "common/registry.hpp"
#include "platform/process.hpp"

namespace kiv::testing {

void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid) {
  auto db = open_registry(kivery);
  if (!db) throw std::runtime_error(db.error().message);
  auto stmt =
      db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')");
  if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, address) || !stmt->bind(3, pid) || !stmt->run())
    throw std::runtime_error("cannot write a registry row");
}

std::uint32_t dead_pid() {
  auto run = platform::run_child({.program = "sh", .args = {"-c", "echo $$"}});
  if (!run) throw std::runtime_error("cannot start sh");
  return static_cast<std::uint32_t>(std::stoul(run->out));
}

}  // namespace kiv::testing
