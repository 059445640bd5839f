#pragma once
// Environment variables of the current process.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::platform {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The value when the variable is set (it may be empty).
std::optional<std::string> get_env(std::string_view name);
// The value when the variable is set and not empty.
std::optional<std::string> get_env_nonempty(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);
// Every variable of the process, in the order the system keeps them.
EnvList environment();

// Whether two names denote the same variable: exact on POSIX systems, where
// names are case-sensitive.
bool env_names_equal(std::string_view a, std::string_view b);

}  // namespace kiv::platform
