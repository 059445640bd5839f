/*
 * Drives the fake claude script through files in a temporary folder. add_step writes numbered
 * key=value step files into steps/, write_fixture puts named texts into fixtures/, and the script
 * records each call as a numbered folder under calls/ that calls() reads back in number order.
 * env() and activate() point PATH at the script's folder and FAKE_CLAUDE_DIR at the temporary
 * folder, for a child or for the current process. ended_calls polls calls() until enough calls
 * have ended, and process_group_running looks in /proc for what is left of a group.
 */
#include "support/fake_claude.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kiv::testing {

std::string printf_b_escaped(std::string_view text) {
  // Backslashes are doubled first: with line feeds done first, their new backslashes would be
  // doubled too, so "a\nb" would become "a\\\\nb" and print a backslash and n instead of a line
  // feed.
  return replace_all(replace_all(text, "\\", "\\\\"), "\n", "\\n");
}

namespace {

std::optional<std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  // A missing file gives no value, and so does an error from exists, which then returns false.
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_file(path);
}

std::optional<int> read_number(const fs::path& path) {
  auto text = read_if_present(path);
  if (!text) return std::nullopt;
  // Trimmed first, so a line feed written after the number does not stop the parse.
  auto n = parse_decimal(trim(*text), INT_MAX);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

bool FakeCall::has_env(const std::string& name) const { return env_value(name).has_value(); }

std::optional<std::string> FakeCall::env_value(const std::string& name) const {
  std::istringstream lines(env);
  std::string line;
  const std::string prefix = name + "=";
  // Only a line that starts with name= matches, so FOO does not match FOOBAR=1, and the first such
  // line wins; a value holding a line feed is cut there.
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return std::nullopt;
}

FakeClaude::FakeClaude() {
  fs::create_directories(dir() / "calls");
  fs::create_directories(dir() / "steps");
  fs::create_directories(dir() / "fixtures");
}

fs::path FakeClaude::bin_dir() { return fs::path(KIV_SOURCE_DIR) / "tests" / "fixtures" / "fake-claude"; }

platform::EnvList FakeClaude::env() const {
  return {{"PATH", bin_dir().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")},
          {"FAKE_CLAUDE_DIR", dir().string()}};
}

std::vector<std::unique_ptr<ScopedEnv>> FakeClaude::activate() const {
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const auto& [name, value] : env()) guards.push_back(std::make_unique<ScopedEnv>(name, value));
  return guards;
}

void FakeClaude::add_step(const FakeStep& step) {
  std::string text;
  auto line = [&](std::string_view key, const std::string& value) { text += fmt::format("{}={}\n", key, value); };
  if (step.match) line("match", *step.match);
  if (step.await_file) line("await", step.await_file->string());
  if (step.sleep_secs) line("sleep", std::to_string(*step.sleep_secs));
  if (step.write) line("write", *step.write);
  if (step.delete_path) line("delete", *step.delete_path);
  if (step.stdout_text) line("stdout", printf_b_escaped(*step.stdout_text));
  if (step.stdout_file) line("stdout_file", *step.stdout_file);
  if (step.stdout_bytes) line("stdout_bytes", std::to_string(*step.stdout_bytes));
  if (step.stderr_text) line("stderr", printf_b_escaped(*step.stderr_text));
  if (step.exit_code) line("exit", std::to_string(*step.exit_code));
  if (step.kill_parent) line("kill_parent", "KILL");
  // Names are a running count padded to six digits (000001, 000002), so they sort by name in the
  // order added.
  write_file(dir() / "steps" / fmt::format("{:06}", ++steps_), text);
}

void FakeClaude::write_fixture(const std::string& name, std::string_view text) const {
  write_file(dir() / "fixtures" / name, text);
}

std::vector<FakeCall> FakeClaude::calls() const {
  std::vector<std::pair<int, fs::path>> numbered;
  for (const auto& entry : fs::directory_iterator(dir() / "calls")) {
    const std::string name = entry.path().filename().string();
    // Entries whose name is not a number are skipped; the sort is numeric, so 10 comes after 9.
    if (auto n = parse_decimal(name, 1000000)) numbered.emplace_back(static_cast<int>(*n), entry.path());
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<FakeCall> calls;
  for (const auto& [n, folder] : numbered) {
    FakeCall call;
    // A call still being recorded may lack any of its files; a missing file reads as empty or as
    // no value.
    std::istringstream argv(read_if_present(folder / "argv").value_or(""));
    for (std::string arg; std::getline(argv, arg);) call.argv.push_back(arg);
    call.stdin_text = read_if_present(folder / "stdin").value_or("");
    call.cwd = std::string(trim(read_if_present(folder / "cwd").value_or("")));
    call.env = read_if_present(folder / "env").value_or("");
    call.pid = read_number(folder / "pid");
    call.exit_code = read_number(folder / "exit");
    call.step = read_if_present(folder / "step");
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<FakeCall> FakeClaude::ended_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::vector<FakeCall> seen;
  wait_until(
      [&] {
        seen = calls();
        // Only the first count calls must have an exit code; later calls may still run.
        return seen.size() >= count &&
               std::all_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count),
                           [](const FakeCall& call) { return call.exit_code.has_value(); });
      },
      timeout);
  // At the deadline this is the last read, which may hold fewer than count calls or unfinished
  // ones.
  return seen;
}

bool process_group_running(platform::Pid group) {
  for (platform::Pid pid : listed_pids()) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are read after its last parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    platform::Pid ppid = 0, pgrp = 0;
    // A member in state Z has ended and is not counted; ppid is read only to reach pgrp.
    if (fields >> state >> ppid >> pgrp && pgrp == group && state != "Z") return true;
  }
  return false;
}

std::string claude_json_answer(std::string_view result, bool is_error) {
  json::Json answer = {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error},
                       {"result", std::string(result)}, {"session_id", "5d1f4c3a-0000-4000-8000-000000000001"}};
  return json::dump_compact(answer);
}

}  // namespace kiv::testing
