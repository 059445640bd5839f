#pragma once
// A scripted `gh` for tests: the shell script tests/fixtures/fake-gh/gh,
// first on PATH for the children a test starts. It answers from a table the
// test writes, records every call, and stands in for GitHub with local bare
// repositories, so that no test reaches a network: the addresses it gives
// are GitHub's own, which the home's git configuration sends to those
// repositories instead.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/harness.hpp"

namespace kiv::testing {

// One row of the table: the first row (in the order added) whose
// conditions hold answers a call.
struct GhAnswer {
  std::string args;                      // the call's arguments joined by blanks
  std::optional<fs::path> if_exists{};   // only while this exists
  std::optional<fs::path> unless_exists{};
  bool hang = false;                     // first: a gh that hangs (until the test ends)
  std::optional<fs::path> bare{};        // an empty bare repository made there
  std::optional<std::string> stdout_text{};
  std::optional<std::string> stderr_text{};
  int exit_code = 0;
};

class FakeGh {
 public:
  // git of `home` reaches https://github.com/<path> and
  // git@github.com:<path> in the stand-in's folder of remotes.
  explicit FakeGh(const KivHome& home);
  static fs::path bin_dir();
  // PATH with the script's folder first and FAKE_GH_DIR, for a child's
  // environment.
  platform::EnvList env() const;

  void answer(const GhAnswer& row);
  // The rows of a gh logged in as `login` whose token has `scopes` (as
  // GitHub lists them in X-Oauth-Scopes): the user's
  // "qor-agent-storage" exists once remote() does, `gh repo create` makes it
  // there, and its addresses are url() and ssh_url(). Added after a test's
  // own rows, which therefore win.
  void github(const std::string& login = "octo", const std::string& scopes = "gist, read:org, repo, workflow");
  // The bare repository that stands in for the user's repository.
  fs::path remote(const std::string& login = "octo") const;
  // Its addresses as GitHub gives them, over https and over ssh.
  static std::string url(const std::string& login = "octo");
  static std::string ssh_url(const std::string& login = "octo");

  // The calls so far, one per line, arguments joined by blanks.
  std::string calls() const;

 private:
  TempDir dir_;
  int rows_ = 0;
};

}  // namespace kiv::testing
