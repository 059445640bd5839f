/*
 * Sets up the fake gh. The constructor adds git url rewrites to the home's gitconfig so that
 * GitHub addresses reach bare repositories under remotes/. answer writes numbered table rows into
 * answers/, github adds a standard set of rows for one logged-in user, and calls() reads back
 * calls.log.
 */
#include "support/fake_gh.hpp"

#include <fmt/format.h>

#include "support/fake_claude.hpp"

namespace kiv::testing {

FakeGh::FakeGh(const KivHome& home) {
  fs::create_directories(dir_.path() / "answers");
  const fs::path config = home.root() / "gitconfig";
  write_file(config, read_file(config) + fmt::format("[url \"{}/\"]\n\tinsteadOf = https://github.com/\n"
                                                     "\tinsteadOf = git@github.com:\n",
                                                     (dir_.path() / "remotes").string()));
}

fs::path FakeGh::remote(const std::string& login) const {
  return dir_.path() / "remotes" / login / "qor-agent-storage.git";
}

std::string FakeGh::url(const std::string& login) {
  return "https://github.com/" + login + "/qor-agent-storage";
}

std::string FakeGh::ssh_url(const std::string& login) {
  return "git@github.com:" + login + "/qor-agent-storage.git";
}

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
  if (row.hang) line("hang", "1");
  if (row.bare) line("bare", row.bare->string());
  if (row.stdout_text) line("stdout", printf_b_escaped(*row.stdout_text));
  if (row.stderr_text) line("stderr", printf_b_escaped(*row.stderr_text));
  // args is always the first line and exit is always written, 0 unless set.
  line("exit", std::to_string(row.exit_code));
  // Six-digit numbered names keep the files in the order the rows were added.
  write_file(dir_.path() / "answers" / fmt::format("{:06}", ++rows_), text);
}

void FakeGh::github(const std::string& login, const std::string& scopes) {
  const std::string repo = login + "/qor-agent-storage";
  answer({.args = "auth status",
          .stdout_text = fmt::format("github.com\n  ✓ Logged in to github.com account {} (keyring)\n", login)});
  answer({.args = "api --include user",
          .stdout_text = fmt::format("HTTP/2.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                     "X-Oauth-Scopes: {}\r\n\r\n{{\"login\":\"{}\",\"id\":1}}",
                                     scopes, login)});
  // Two rows share these arguments: while remote(login) exists the first answers with the
  // addresses, otherwise the next one reports no such repository and exits 1.
  answer({.args = "repo view " + repo + " --json url,sshUrl,isPrivate",
          .if_exists = remote(login),
          .stdout_text =
              fmt::format(R"({{"isPrivate":true,"sshUrl":"{}","url":"{}"}})", ssh_url(login), url(login))});
  answer({.args = "repo view " + repo + " --json url,sshUrl,isPrivate",
          .stderr_text = fmt::format("GraphQL: Could not resolve to a Repository with the name '{}'. (repository)\n",
                                     repo),
          .exit_code = 1});
  // Creating the repository makes the bare repository at remote(login), after which the repo view
  // row above starts to answer.
  answer({.args = "repo create " + repo + " --private",
          .bare = remote(login),
          .stdout_text = fmt::format("https://github.com/{}\n", repo)});
  answer({.args = "config get git_protocol", .stdout_text = "https\n"});
}

std::string FakeGh::calls() const {
  const fs::path log = dir_.path() / "calls.log";
  // Before the first call the log may not exist, and that reads as empty.
  return fs::exists(log) ? read_file(log) : std::string();
}

}  // namespace kiv::testing
