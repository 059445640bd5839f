#include "platform/env.hpp"

#include <windows.h>

#include "platform/handle_win32.hpp"

namespace kiv::platform {

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wide_name = widen(name);
  // The size first; the value may change between the two calls, so the
  // read is repeated until it fits.
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.assign(n, L'\0');
  }
}

std::optional<std::string> get_env_nonempty(std::string_view name) {
  auto v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The C library keeps a copy of the environment of its own, read by getenv:
// both are changed, so that neither tells another story.
void set_env(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  ::_wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unset_env(std::string_view name) {
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  ::_wputenv_s(widen(name).c_str(), L"");
}

EnvList environment() {
  EnvList out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // The per-drive current folders ("=C:=C:\\work") are the shell's, not
    // variables; their name would be empty here.
    const auto eq = text.find(L'=', 1);
    if (text.empty() || text[0] == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Windows names variables without regard to letter case.
bool env_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace kiv::platform
