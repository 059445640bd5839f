/*
 * Thin POSIX wrappers over getenv, setenv, unsetenv and the environ array; names compare exactly.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

// POSIX leaves environ undeclared in its headers, so the program declares it here.
extern char** environ;

namespace kiv::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_env_nonempty(std::string_view name) {
  auto v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

EnvList environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without '=' names no variable and is skipped; the value is everything after the
    // first '=', so it may itself hold '='.
    if (eq == nullptr) continue;
    out.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

bool env_names_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kiv::platform
