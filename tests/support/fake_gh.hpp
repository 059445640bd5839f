#pragma once
// A scripted `gh` for tests: the shell script tests/fixtures/fake-gh/gh,
// first on PATH for the children a test starts. It answers from a table the
// test writes, records every call, and stands in for GitHub with local bare
// repositories, so that no test reaches a network.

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
  std::optional<fs::path> bare{};        // an empty bare repository made there
  std::optional<std::string> stdout_text{};
  std::optional<std::string> stderr_text{};
  int exit_code = 0;
};

class FakeGh {
 public:
  FakeGh();
  static fs::path bin_dir();
  // PATH with the script's folder first and FAKE_GH_DIR, for a child's
  // environment.
  platform::EnvList env() const;

  void answer(const GhAnswer& row);
  // The rows of a gh logged in as `login` whose token has `scopes` (as
  // GitHub lists them in X-Oauth-Scopes): the user's
  // "qor-agent-storage" exists once remote() does, `gh repo create` makes it
  // there, and its address, over https and ssh alike, is that path. Added
  // after a test's own rows, which therefore win.
  void github(const std::string& login = "octo", const std::string& scopes = "gist, read:org, repo, workflow");
  // The bare repository that stands in for the user's repository.
  fs::path remote() const { return dir_.path() / "remotes" / "qor-agent-storage.git"; }

  // The calls so far, one per line, arguments joined by blanks.
  std::string calls() const;

 private:
  TempDir dir_;
  int rows_ = 0;
};

}  // namespace kiv::testing
