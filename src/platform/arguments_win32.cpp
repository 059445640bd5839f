#include "platform/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "platform/handle_win32.hpp"

namespace kiv::platform {

// The command line split as the C library splits it for argv (quotes and
// the backslashes before them), each word then in UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(std::wstring_view(words[i], std::wcslen(words[i]))));
  ::LocalFree(words);
  return out;
}

}  // namespace kiv::platform
