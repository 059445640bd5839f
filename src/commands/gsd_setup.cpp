/*
 * Creates the `.planning` folder under the current working folder when it is absent, then prints
 * that folder's path and the route guard window with where its value came from.
 */
#include "commands/gsd_setup.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/report.hpp"
#include "platform/path_text.hpp"
#include "store/context_file.hpp"

namespace kiv {

ExitStatus run_gsd_setup() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path planning = fs::current_path(ec) / ".planning";
  if (ec) return command_error("gsd-setup", "cannot read the current folder: " + ec.message());
  fs::create_directories(planning, ec);
  std::error_code type_ec;
  // The is_directory check also catches a path that exists after the call but is not a folder.
  if (ec || !fs::is_directory(planning, type_ec))
    return command_error("gsd-setup", "cannot create " + platform::utf8_of(planning) + ": " + ec.message());
  const bool has_config = fs::exists(planning / "config.json", ec);
  std::string text = "planning folder: " + platform::utf8_of(planning) + "\n" +
                     "route_guard_window_secs: " + std::to_string(read_route_guard_window_secs()) +
                     (has_config ? " (from .planning/config.json)" : " (default)") + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
