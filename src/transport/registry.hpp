#pragma once
// The address registry: the SQLite file ".registry" in the kivery folder,
// whose table `agents` tells a sender where a perch's listener can be reached
// now. Every operation opens its own connection and closes it before it
// returns (but a listener's registering and unregistering, which share one);
// each statement commits on its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/socket.hpp"
#include "transport/sqlite.hpp"

namespace kiv {

inline constexpr std::string_view REGISTRY_FILE_NAME = ".registry";

// Opens (creating when missing) `<kivery>/.registry`: WAL journal, the busy
// timeout, then the table. The first failing step's error is returned.
Result<sqlite::Database, sqlite::Error> open_registry(const std::filesystem::path& kivery);

// Records (or replaces whole) the row of `id`: the address, this process's
// id and the registration time.
Result<void, sqlite::Error> register_agent(std::string_view id, const platform::SocketAddress& address,
                                           const std::filesystem::path& kivery);
// The same, handing back the connection for the removal of the row at the
// end (unregister_agent_on), which then opens nothing: a listener registers
// once and unregisters once, and the dearest part of either is opening the
// registry. The connection holds no lock between the two.
Result<sqlite::Database, sqlite::Error> register_agent_keeping(std::string_view id,
                                                               const platform::SocketAddress& address,
                                                               const std::filesystem::path& kivery);

// Lookups never fail visibly: any error reads as a missing row. They only
// read: a sender creates no registry and leaves its journal files alone.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& kivery);
// Absent also when the stored value is not an unsigned 32-bit integer.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& kivery);

// Both lookups above in one statement: a sender needs the address and the
// pid, and opening the registry is the dearest part of either lookup.
struct ListenerLookup {
  std::optional<std::string> address{};
  std::optional<std::uint32_t> pid{};
};
ListenerLookup lookup_listener(std::string_view id, const std::filesystem::path& kivery);

// Removes the row of `id`, whoever registered it; no row is no error.
Result<void, sqlite::Error> unregister_agent(std::string_view id, const std::filesystem::path& kivery);
// The same on the connection register_agent_keeping gave.
Result<void, sqlite::Error> unregister_agent_on(sqlite::Database& registry, std::string_view id);

// Removes the row of `id` only while it still names `pid`: a sender that
// found a dead listener's row must not remove the row that its successor
// wrote in the meantime.
Result<void, sqlite::Error> unregister_agent_if_pid(std::string_view id, std::uint32_t pid,
                                                    const std::filesystem::path& kivery);

// Removes every row whose pid is not a live process; rows of live pids are
// never touched. Reads all rows first: a row that does not read as a text id
// and an unsigned 32-bit pid fails the whole prune before anything goes.
Result<void, sqlite::Error> prune_stale_agents(const std::filesystem::path& kivery);

}  // namespace kiv
