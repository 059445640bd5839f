#include "transport/registry.hpp"

#include <utility>
#include <vector>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "platform/spawn.hpp"

namespace kiv {
namespace {

constexpr std::string_view CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr std::string_view REGISTER =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view LOOKUP_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view LOOKUP_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view LOOKUP_LISTENER = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_AGENT = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_AGENT_OF_PID = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view SELECT_ALL = "SELECT id, pid FROM agents";

constexpr std::int64_t MAX_PID = 4294967295;

bool is_u32(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Integer) return false;
  std::int64_t v = row.column_int64(column);
  return v >= 0 && v <= MAX_PID;
}

// The registry's set-up (journal mode, table) on an open connection.
Result<void, sqlite::Error> set_up_registry(sqlite::Database& db) {
  if (auto r = db.use_wal_and_busy_timeout(); !r) return r;
  return db.execute(CREATE_AGENTS);
}

// A connection that writes, and its statement `sql`. The set-up runs only
// when the statement does not prepare (a registry not made yet, or not set
// up): the first writer of every registry sets it up, so the writers after
// it find it in place and skip those statements. An error is the set-up's,
// or the statement's after it.
struct Writing {
  sqlite::Database db;
  sqlite::Statement stmt;
};
Result<Writing, sqlite::Error> prepare_writing(std::string_view sql, const std::filesystem::path& kivery) {
  auto db = sqlite::Database::open(kivery / REGISTRY_FILE_NAME);
  if (!db) return Err{db.error()};
  auto stmt = db->prepare(sql);
  if (!stmt) {
    if (auto r = set_up_registry(*db); !r) return Err{r.error()};
    stmt = db->prepare(sql);
    if (!stmt) return Err{stmt.error()};
  }
  return Writing{std::move(*db), std::move(*stmt)};
}

// Runs a statement with `id` as ?1 on a fresh connection.
Result<void, sqlite::Error> run_with_id(std::string_view sql, std::string_view id,
                                        const std::filesystem::path& kivery) {
  auto writing = prepare_writing(sql, kivery);
  if (!writing) return Err{writing.error()};
  if (auto r = writing->stmt.bind(1, id); !r) return r;
  return writing->stmt.run();
}

// The first row of a lookup by id on an open registry, read by `read`;
// absent on any failure.
template <class T, class Read>
std::optional<T> lookup_on(sqlite::Database& db, std::string_view sql, std::string_view id, Read read) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

std::optional<std::string> address_in(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Text) return std::nullopt;
  return row.column_text(column);
}

std::optional<std::uint32_t> pid_in(const sqlite::Statement& row, int column) {
  if (!is_u32(row, column)) return std::nullopt;
  return static_cast<std::uint32_t>(row.column_int64(column));
}

std::optional<std::string> read_address(const sqlite::Statement& row) { return address_in(row, 0); }
std::optional<std::uint32_t> read_pid(const sqlite::Statement& row) { return pid_in(row, 0); }

// The address and, beside it, the pid (absent when not a valid pid).
std::optional<ListenerLookup> read_listener(const sqlite::Statement& row) {
  auto address = address_in(row, 0);
  if (!address) return std::nullopt;
  return ListenerLookup{std::move(address), pid_in(row, 1)};
}

}  // namespace

Result<sqlite::Database, sqlite::Error> open_registry(const std::filesystem::path& kivery) {
  auto db = sqlite::Database::open(kivery / REGISTRY_FILE_NAME);
  if (!db) return db;
  if (auto r = set_up_registry(*db); !r) return Err{r.error()};
  return db;
}

Result<sqlite::Database, sqlite::Error> register_agent_keeping(std::string_view id,
                                                               const platform::SocketAddress& address,
                                                               const std::filesystem::path& kivery) {
  auto writing = prepare_writing(REGISTER, kivery);
  if (!writing) return Err{writing.error()};
  sqlite::Statement& stmt = writing->stmt;
  const std::string address_text = address.to_string();
  const std::string started = platform::format_timestamp();
  if (auto r = stmt.bind(1, id); !r) return Err{r.error()};
  if (auto r = stmt.bind(2, address_text); !r) return Err{r.error()};
  if (auto r = stmt.bind(3, static_cast<std::int64_t>(platform::current_pid())); !r) return Err{r.error()};
  if (auto r = stmt.bind(4, started); !r) return Err{r.error()};
  if (auto r = stmt.run(); !r) return Err{r.error()};
  return std::move(writing->db);
}

Result<void, sqlite::Error> register_agent(std::string_view id, const platform::SocketAddress& address,
                                           const std::filesystem::path& kivery) {
  auto kept = register_agent_keeping(id, address, kivery);
  if (!kept) return Err{kept.error()};
  return {};
}

namespace {

// A connection for lookups alone: it creates neither the database nor its
// table, and as a reader it neither checkpoints nor removes the journal
// files, which the first reader makes and later ones find in place. A
// registry that is missing, or not yet set up, has no rows to find.
Result<sqlite::Database, sqlite::Error> open_registry_for_lookup(const std::filesystem::path& kivery) {
  return sqlite::Database::open_read_only(kivery / REGISTRY_FILE_NAME);
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& kivery) {
  auto db = open_registry_for_lookup(kivery);
  if (!db) return std::nullopt;
  return lookup_on<std::string>(*db, LOOKUP_ADDRESS, id, read_address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& kivery) {
  auto db = open_registry_for_lookup(kivery);
  if (!db) return std::nullopt;
  return lookup_on<std::uint32_t>(*db, LOOKUP_PID, id, read_pid);
}

ListenerLookup lookup_listener(std::string_view id, const std::filesystem::path& kivery) {
  auto db = open_registry_for_lookup(kivery);
  if (!db) return {};
  return lookup_on<ListenerLookup>(*db, LOOKUP_LISTENER, id, read_listener).value_or(ListenerLookup{});
}

Result<void, sqlite::Error> unregister_agent(std::string_view id, const std::filesystem::path& kivery) {
  return run_with_id(DELETE_AGENT, id, kivery);
}

Result<void, sqlite::Error> unregister_agent_on(sqlite::Database& registry, std::string_view id) {
  auto stmt = registry.prepare(DELETE_AGENT);
  if (!stmt) return Err{stmt.error()};
  if (auto r = stmt->bind(1, id); !r) return r;
  return stmt->run();
}

Result<void, sqlite::Error> unregister_agent_if_pid(std::string_view id, std::uint32_t pid,
                                                    const std::filesystem::path& kivery) {
  auto writing = prepare_writing(DELETE_AGENT_OF_PID, kivery);
  if (!writing) return Err{writing.error()};
  sqlite::Statement* stmt = &writing->stmt;
  if (auto r = stmt->bind(1, id); !r) return r;
  if (auto r = stmt->bind(2, static_cast<std::int64_t>(pid)); !r) return r;
  return stmt->run();
}

Result<void, sqlite::Error> prune_stale_agents(const std::filesystem::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return Err{db.error()};
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  {
    auto stmt = db->prepare(SELECT_ALL);
    if (!stmt) return Err{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err{row.error()};
      if (!*row) break;
      if (stmt->column_type(0) != sqlite::ColumnType::Text || !is_u32(*stmt, 1))
        return Err{sqlite::Error{0, "invalid row in agents: id must be text and pid an unsigned 32-bit integer"}};
      rows.emplace_back(stmt->column_text(0), static_cast<std::uint32_t>(stmt->column_int64(1)));
    }
  }
  auto del = db->prepare(DELETE_AGENT);
  if (!del) return Err{del.error()};
  for (const auto& [id, pid] : rows) {
    if (is_process_alive(pid)) continue;
    del->reset();
    if (auto r = del->bind(1, id); !r) return r;
    if (auto r = del->run(); !r) return r;
  }
  return {};
}

}  // namespace kiv
