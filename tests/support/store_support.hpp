#pragma once
// Test support for the tracked store: git run in a folder, a bare local
// repository standing in for the private remote, the sync record switched
// on, a fake `git` first on PATH, and the current folder for a scope.

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kiv::testing {

struct GitRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// git with "-C <dir>" and the arguments, in this process's environment.
GitRun git_in(const fs::path& dir, const std::vector<std::string>& args);
// Trimmed standard output of a command that must succeed (the test fails
// otherwise).
std::string git_ok(const fs::path& dir, const std::vector<std::string>& args);

// An empty bare repository at `path`.
void make_bare_repo(const fs::path& path);
// The sync record of the active home: enabled with this remote URL.
void enable_sync(const std::string& remote_url);

// A script named `git` in a folder first on PATH for the life of the guard;
// the folder also holds nothing else, so `only_fake` hides the real git.
class FakeGit {
 public:
  FakeGit(const fs::path& folder, const std::string& script_body, bool only_fake = false);

 private:
  std::unique_ptr<ScopedEnv> path_;
};

// A `git` first on PATH for the life of the guard that writes each call's
// arguments as a line to a log and then runs the real git.
class RecordingGit {
 public:
  explicit RecordingGit(const fs::path& folder);
  // The calls so far, one line each; empty when there were none.
  std::string calls() const;
  void forget() const;

 private:
  fs::path log_;
  std::unique_ptr<FakeGit> fake_;
};

// The process's current folder, restored on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& folder);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A temporary home made the process's own, a scratch folder outside any
// repository as the current folder, and a fixed machine name.
class StoreTest : public ::testing::Test {
 protected:
  KivHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> active_ = home_.activate();
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  ScopedEnv machine_{"COMPUTERNAME", "WS-0417"};
};

// A plain repository with one commit on "main", for stamps taken inside one.
void make_work_repo(const fs::path& path, const std::string& subject = "first commit");

// The flat perch record of a Self in the active home, its session's folder
// `cwd` (which names the Self's project).
void write_self_record(const std::string& self_id, const fs::path& cwd);
// That record and its `ready` file: the Self online, as its listener leaves
// it. Whatever asks whether the Self is there (a Dazeza wrapper's orphan
// check among them) finds it there until this test process ends, so no
// grace period runs out while a test's steps are slow.
void write_present_self(const std::string& self_id, const fs::path& cwd);

// Forges the facts cache of the home `qor` (its `status/.repo-facts.json`):
// the kept text that begins with `kept` (as the file's JSON writes it) is
// replaced by `forged` (JSON text too, escapes as they stand).
void forge_kept_fact(const fs::path& qor, std::string_view kept, std::string_view forged);

}  // namespace kiv::testing
