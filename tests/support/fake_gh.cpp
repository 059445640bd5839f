#include "support/fake_gh.hpp"

#include <fmt/format.h>

#include "support/fake_claude.hpp"

namespace kiv::testing {

FakeGh::FakeGh() { fs::create_directories(dir_.path() / "answers"); }

fs::path FakeGh::bin_dir() { return fs::path(KIV_SOURCE_DIR) / "tests" / "fixtures" / "fake-gh"; }

platform::EnvList FakeGh::env() const {
  return {{"PATH", bin_dir().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")},
          {"FAKE_GH_DIR", dir_.path().string()}};
}

void FakeGh::answer(const GhAnswer& row) {
  std::string text = "args=" + row.args + "\n";
  auto line = [&](const char* key, const std::string& value) { text += fmt::format("{}={}\n", key, value); };
  if (row.if_exists) line("if_exists", row.if_exists->string());
  if (row.unless_exists) line("unless_exists", row.unless_exists->string());
  if (row.bare) line("bare", row.bare->string());
  if (row.stdout_text) line("stdout", printf_b_escaped(*row.stdout_text));
  if (row.stderr_text) line("stderr", printf_b_escaped(*row.stderr_text));
  line("exit", std::to_string(row.exit_code));
  write_file(dir_.path() / "answers" / fmt::format("{:06}", ++rows_), text);
}

void FakeGh::github(const std::string& login, const std::string& scopes) {
  const std::string repo = login + "/qor-agent-storage";
  const std::string path = remote().string();
  answer({.args = "auth status",
          .stdout_text = fmt::format("github.com\n  ✓ Logged in to github.com account {} (keyring)\n", login)});
  answer({.args = "api --include user",
          .stdout_text = fmt::format("HTTP/2.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                     "X-Oauth-Scopes: {}\r\n\r\n{{\"login\":\"{}\",\"id\":1}}",
                                     scopes, login)});
  answer({.args = "repo view " + repo + " --json url,sshUrl,isPrivate",
          .if_exists = remote(),
          .stdout_text = fmt::format(R"({{"isPrivate":true,"sshUrl":"{}","url":"{}"}})", path, path)});
  answer({.args = "repo view " + repo + " --json url,sshUrl,isPrivate",
          .stderr_text = fmt::format("GraphQL: Could not resolve to a Repository with the name '{}'. (repository)\n",
                                     repo),
          .exit_code = 1});
  answer({.args = "repo create " + repo + " --private",
          .bare = remote(),
          .stdout_text = fmt::format("https://github.com/{}\n", repo)});
  answer({.args = "config get git_protocol", .stdout_text = "https\n"});
}

std::string FakeGh::calls() const {
  const fs::path log = dir_.path() / "calls.log";
  return fs::exists(log) ? read_file(log) : std::string();
}

}  // namespace kiv::testing
