/*
 * Helpers for tests of the tracked store. They run git in a folder and check that it succeeded,
 * make bare and one-commit repositories, switch the sync record on, and put a shell-script git
 * first on PATH, either plain or logging each call before running the real one. Other helpers hold
 * the current folder for a scope and write or forge records in the active home. PATH is held by a
 * ScopedEnv that the FakeGit owns, and ScopedCwd's destructor moves back to the earlier folder.
 */
#include <sys/stat.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "store/sync_settings.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"

namespace kiv::testing {

GitRun git_in(const fs::path& dir, const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // LC_ALL=C keeps git's messages untranslated, so tests can compare them as text.
  spec.env = {{"LC_ALL", "C"}};
  spec.timeout = std::chrono::seconds(60);
  auto run = platform::run_child(spec);
  // When the child cannot be started, the result keeps exit_code -1 and empty output, and git_ok
  // reports that as a failure.
  if (!run) return {};
  return {run->exit_code, run->out, run->err};
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  GitRun run = git_in(dir, args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  // EXPECT rather than ASSERT: the test goes on with whatever output git gave, after recording the
  // command, the folder and stderr.
  EXPECT_EQ(run.exit_code, 0) << "git " << joined << "in " << dir << ": " << run.err;
  return std::string(trim(run.out));
}

void make_bare_repo(const fs::path& path) {
  fs::create_directories(path);
  git_ok(path, {"init", "-q", "--bare"});
}

void enable_sync(const std::string& remote_url) {
  SyncSettings s = read_sync_settings();
  s.state = SyncState::Enabled;
  s.remote_url = remote_url;
  // On failure ASSERT_TRUE returns only from this helper, so the calling test keeps running unless
  // it checks for fatal failures.
  ASSERT_TRUE(write_sync_settings(s).ok());
}

FakeGit::FakeGit(const fs::path& folder, const std::string& script_body, bool only_fake) {
  fs::create_directories(folder);
  fs::path script = folder / "git";
  write_file(script, "#!/bin/sh\n" + script_body + "\n");
  ::chmod(script.c_str(), 0755);
  std::string path = folder.string();
  // Without only_fake the old PATH follows the folder, so other programs still resolve. If PATH is
  // unset, /usr/bin:/bin is used.
  if (!only_fake) path += ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
  path_ = std::make_unique<ScopedEnv>("PATH", path);
}

RecordingGit::RecordingGit(const fs::path& folder) : log_(folder / "calls") {
  const auto real = platform::find_program("git");
  if (!real) throw std::runtime_error("no git on PATH to record");
  // The script appends all its arguments as one line to the log, then execs the real git by the
  // absolute path found here, so it never finds itself on PATH again.
  fake_ = std::make_unique<FakeGit>(folder / "bin",
                                    "echo \"$*\" >> '" + log_.string() + "'\nexec '" + real->string() + "' \"$@\"");
}

std::string RecordingGit::calls() const { return fs::exists(log_) ? read_file(log_) : std::string(); }

void RecordingGit::forget() const {
  std::error_code ec;
  // Removal errors are ignored, and a missing log reads back as empty from calls().
  fs::remove(log_, ec);
}

ScopedCwd::ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the old folder is gone.
  fs::current_path(old_, ec);
}

void make_work_repo(const fs::path& path, const std::string& subject) {
  fs::create_directories(path);
  git_ok(path, {"init", "-q", "-b", "main"});
  write_file(path / "README", "hello\n");
  git_ok(path, {"add", "README"});
  // Its own author: a test may make the repository before it takes on a
  // home's git settings, on a machine whose git knows no identity.
  git_ok(path, {"-c", "user.name=Kiv Test", "-c", "user.email=test@kiv.invalid", "commit", "-q", "-m", subject});
}

void write_self_record(const std::string& self_id, const fs::path& cwd) {
  // As the Self's listener records itself when the test runs it: the test is
  // the process its session runs under.
  InfoJson info = InfoJson::create(self_id, "listen", platform::current_pid(), "sess", PerchState::Live,
                                   platform::current_pid(), cwd.string());
  write_file(info_file(testing::id_name(self_id)).value(), info.to_json());
}

void write_present_self(const std::string& self_id, const fs::path& cwd) {
  write_self_record(self_id, cwd);
  write_file(ready_file_at(perch_dir(testing::id_name(self_id)).value()), "");
}

void forge_kept_fact(const fs::path& qor, std::string_view kept, std::string_view forged) {
  const fs::path cache = qor / "status" / ".repo-facts.json";
  std::string facts = read_file(cache);
  const std::size_t at = facts.find(kept);
  if (at == std::string::npos) throw std::runtime_error("no kept fact begins with " + std::string(kept));
  // Replaces everything from the match up to the next double quote, keeping that quote. For
  // example, with kept "abc" in "head":"abc123", the span abc123 becomes forged.
  facts.replace(at, facts.find('"', at) - at, forged);
  write_file(cache, facts);
}

}  // namespace kiv::testing
