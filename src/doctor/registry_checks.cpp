/*
 * Checks what other processes leave behind: the address registry's agents table, the wrappers' pid
 * files in the status folder and every perch spool. The registry check counts rows whose process
 * runs and whose loopback address accepts a connection; with fix it prunes the stale rows or
 * quarantines a database that cannot be read. unsound_spool_row is shared with check_orphan_dirs
 * and check_spool_capacity, and decides whether a spool gets its own row and whether a fix
 * quarantines it.
 */
#include "doctor/registry_checks.hpp"

#include <cmath>
#include <fmt/format.h>

#include "base/text.hpp"
#include "doctor/quarantine.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace kiv::doctor {
namespace fs = std::filesystem;
namespace {

// Only rows whose column types matched are kept, and the pid has already been checked to fit in 32
// bits.
struct RegistryRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// Connects only to a loopback address: a row may hold any address, and the
// program talks to nothing but its own listeners.
bool reachable(const std::string& address) {
  auto parsed = platform::SocketAddress::parse(address);
  // Port 0 counts as unreachable without any attempt; a real attempt waits at most
  // REGISTRY_PROBE_TIMEOUT.
  if (!parsed || !parsed->is_loopback() || parsed->port == 0) return false;
  return platform::TcpStream::connect(*parsed, REGISTRY_PROBE_TIMEOUT).ok();
}

// What moving a database that cannot be read out of the way adds to its row.
std::string quarantined_note(const fs::path& file, std::string_view name) {
  auto moved = quarantine_database(file, name);
  // Appends " -- moved to quarantine/<folder>" on success, or the failure note otherwise.
  return moved ? fmt::format(" -- moved to quarantine/{}", *moved) : failed_note("quarantine", moved.error());
}

DiagResult unopenable(const fs::path& file, const std::string& error, bool fix) {
  std::string detail = fmt::format("cannot open registry: {}", error);
  if (fix) detail += quarantined_note(file, REGISTRY_FILE_NAME);
  return {"registry", std::move(detail), DiagStatus::Fail};
}

}  // namespace

DiagResult check_registry(bool fix) {
  auto kivery = kivery_dir();
  if (!kivery) return {"registry", "cannot open registry: " + kivery.error().message, DiagStatus::Fail};
  const fs::path file = *kivery / REGISTRY_FILE_NAME;
  // A missing registry file is a passing row.
  if (!platform::entry_exists(file)) return {"registry", "no registry database (normal if never used TCP)"};
  auto db = sqlite::Database::open(file);
  if (!db) return unopenable(file, db.error().message, fix);
  auto stmt = db->prepare("SELECT id, address, pid FROM agents");
  if (!stmt) {
    // A database without the table is one no listener has registered in
    // yet; anything else (not a database at all, damaged) cannot be read.
    if (stmt.error().message.starts_with("no such table")) return {"registry", "empty registry (no agents table)"};
    return unopenable(file, stmt.error().message, fix);
  }
  std::vector<RegistryRow> rows;
  // The loop stops when a step yields no row or fails, keeping the rows read so far.
  for (auto step = stmt->step(); step && *step; step = stmt->step()) {
    if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Text ||
        stmt->column_type(2) != sqlite::ColumnType::Integer)
      continue;
    const std::int64_t pid = stmt->column_int64(2);
    // Rows whose pid lies outside 0..4294967295 are skipped, as are rows with wrong column types
    // above.
    if (pid < 0 || pid > 4294967295) continue;
    rows.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::uint32_t>(pid)});
  }
  if (rows.empty()) return {"registry", "no entries"};
  std::size_t healthy = 0;
  for (const RegistryRow& row : rows)
    if (is_process_alive(row.pid) && reachable(row.address)) ++healthy;
  const std::size_t stale = rows.size() - healthy;
  if (stale == 0) return {"registry", fmt::format("{} entries, all healthy", rows.size())};
  std::string detail = fmt::format("{} alive, {} stale", healthy, stale);
  if (fix) {
    // prune_stale_agents decides for itself which rows go; the row reports only whether it
    // succeeded.
    auto pruned = prune_stale_agents(*kivery);
    detail += pruned ? " -- cleaned" : failed_note("clean-up", pruned.error().message);
  }
  return {"registry", std::move(detail), DiagStatus::Warn};
}

DiagRows check_pid_files(bool fix) {
  auto status = status_dir();
  if (!status) return {};
  std::error_code ec;
  fs::directory_iterator it(*status, ec);
  if (ec) return {};
  DiagRows dead;
  std::size_t alive = 0;
  // An iteration error ends the listing and keeps the rows found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_utf8(platform::utf8_of(it->path().filename()));
    if (!name.starts_with(WRAPPER_PID_PREFIX) || !name.ends_with(WRAPPER_PID_SUFFIX)) continue;
    auto pid = read_pid_file(it->path());
    // An unreadable pid file is skipped, counting neither as alive nor as dead.
    if (!pid) continue;
    if (is_process_alive(*pid)) {
      ++alive;
      continue;
    }
    std::string detail = fmt::format("dead pid {}", *pid);
    if (fix) {
      std::error_code removed;
      fs::remove(it->path(), removed);
      detail += removed ? failed_note("removal", removed.message()) : " -- removed";
    }
    dead.push_back({fmt::format("pid:{}", name), std::move(detail), DiagStatus::Warn});
  }
  if (dead.empty()) return {{"pid files", fmt::format("{} wrapper pid files, all alive", alive)}};
  return dead;
}

std::optional<DiagResult> unsound_spool_row(std::string_view id, const fs::path& perch, const SpoolLook& look,
                                            bool fix) {
  // No row when there is no spool, or when it reads and the quick check finds no damage.
  if (!look.present || (look.check && !look.check->damage)) return std::nullopt;
  const std::string name = fmt::format("spool:{}", id);
  const fs::path file = perch / SPOOL_FILE_NAME;
  if (!look.check) {
    // Every offline delivery to this perch fails until the file goes.
    std::string detail = fmt::format("cannot read spool: {}", look.check.error().message);
    if (fix) detail += quarantined_note(file, id);
    return DiagResult{name, std::move(detail), DiagStatus::Warn};
  }
  std::string detail = fmt::format("quick check failed: {}", *look.check->damage);
  // A damaged spool whose pending rows still read stays in place under fix; without fix the row
  // only describes the damage.
  if (fix && look.check->pending > 0)
    detail += fmt::format(" -- kept: {} pending messages still readable", look.check->pending);
  else if (fix)
    detail += quarantined_note(file, id);
  return DiagResult{name, std::move(detail), DiagStatus::Warn};
}

DiagRows check_spool_capacity(bool fix) {
  DiagRows rows;
  if (auto walk = PerchWalk::open())
    while (const PerchVisit* e = walk->next()) {
      const fs::path path = walk->path_of(*e);
      // The spool's locks are taken only when fix may quarantine it.
      const SpoolLook look = look_at_spool(path, fix);
      if (!look.present) continue;
      if (auto row = unsound_spool_row(e->id, path, look, fix)) {
        rows.push_back(std::move(*row));
        continue;
      }
      const SpoolStats& stats = look.check->stats;
      // Warns when either limit is exceeded, e.g. 120 rows of 300000 bytes gives "120 messages,
      // 293KB".
      if (stats.rows <= SPOOL_WARN_MESSAGES && stats.body_length <= SPOOL_WARN_BODY_BYTES) continue;
      // Rounded half to even, as the size has always been shown.
      const double kb = std::nearbyint(static_cast<double>(stats.body_length) / 1024.0);
      rows.push_back({fmt::format("spool:{}", e->id),
                      fmt::format("{} messages, {:.0f}KB -- consider draining", stats.rows, kb), DiagStatus::Warn});
    }
  if (rows.empty()) return {{"spool capacity", "all spools within limits"}};
  return rows;
}

}  // namespace kiv::doctor
