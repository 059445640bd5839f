// The entry of the Windows test program. Besides running the tests it is
// the child that the tests of the Windows platform layer start: run as
// `<tests> --probe <name> [args...]` it does one small thing a test can
// observe from outside (writes, exits, reads its input or environment,
// waits, starts a child of its own) and ends.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <string>
#include <string_view>
#include <thread>

#include "platform/deadline_scale.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "support/probes_win32.hpp"

namespace {

void write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) return;
    bytes.remove_prefix(n);
  }
}

void say(std::string_view text) { write_all(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

int run_probe(int argc, char** argv) {
  const std::string_view name = argc > 0 ? argv[0] : "";
  const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  if (name == "exit") return std::atoi(arg(1).c_str());
  if (name == "write") {
    // <out bytes> <err bytes>: both outputs at once, in pieces, each byte
    // its offset's letter, so that order and completeness show.
    const long out = std::atol(arg(1).c_str()), err = std::atol(arg(2).c_str());
    std::string piece;
    for (long done_out = 0, done_err = 0; done_out < out || done_err < err;) {
      const long n_out = std::min(out - done_out, 1000L), n_err = std::min(err - done_err, 1000L);
      piece.clear();
      for (long i = 0; i < n_out; ++i) piece += static_cast<char>('a' + (done_out + i) % 26);
      write_all(::GetStdHandle(STD_OUTPUT_HANDLE), piece);
      piece.clear();
      for (long i = 0; i < n_err; ++i) piece += static_cast<char>('A' + (done_err + i) % 26);
      write_all(::GetStdHandle(STD_ERROR_HANDLE), piece);
      done_out += n_out;
      done_err += n_err;
    }
    return 0;
  }
  if (name == "env") {
    // Each named variable's value, or "<unset>", one a line.
    for (int i = 1; i < argc; ++i) {
      auto value = kiv::platform::get_env(argv[i]);
      say(value ? *value + "\n" : std::string("<unset>\n"));
    }
    return 0;
  }
  if (name == "args") {
    // Every argument after the probe's name, each between brackets.
    for (int i = 1; i < argc; ++i) say("[" + std::string(argv[i]) + "]\n");
    return 0;
  }
  if (name == "stdin") {
    char buf[16];
    DWORD n = 0;
    const BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr);
    say(ok ? "read " + std::to_string(n) + "\n" : std::string("failed\n"));
    return 0;
  }
  if (name == "wait-event") {
    // <release> [<started>]: sets the event `started` once it runs, then
    // waits (at most a minute) for the event `release`, and says so.
    const std::string release = arg(1), started_name = arg(2);
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, release.c_str());
    if (event == nullptr) return 2;
    if (argc > 2) {
      HANDLE started = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, started_name.c_str());
      if (started != nullptr) ::SetEvent(started);
    }
    const DWORD waited = ::WaitForSingleObject(event, 60000);
    say(waited == WAIT_OBJECT_0 ? "set\n" : "timeout\n");
    return 0;
  }
  if (name == "hold-presence") {
    // <file> <release>: takes the presence lock on the file, says "took" or
    // "failed", and holds it until the event `release` is set (at most a
    // minute).
    HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, arg(2).c_str());
    if (release == nullptr) return 2;
    auto presence = kiv::platform::PresenceLock::take(kiv::platform::path_from_utf8(arg(1)));
    say(presence ? "took\n" : "failed\n");
    ::WaitForSingleObject(release, 60000);
    return 0;
  }
  if (name == "sleep") {
    ::Sleep(static_cast<DWORD>(std::atol(arg(1).c_str())));
    return 0;
  }
  if (name == "parent-pid") {
    auto pid = kiv::get_parent_pid();
    say(pid ? std::to_string(*pid) + "\n" : std::string("none\n"));
    return 0;
  }
  if (name == "run" || name == "run-program") {
    // Runs this program again (or, for run-program, the program its first
    // argument names) with the rest of the arguments as a probe, passes its
    // standard output on, and prints its pid first.
    const bool named = name == "run-program";
    kiv::platform::ChildSpec spec;
    spec.program = named ? arg(1) : kiv::platform::current_executable()->string();
    spec.args = {std::string(kiv::testing::PROBE_FLAG)};
    for (int i = named ? 2 : 1; i < argc; ++i) spec.args.emplace_back(argv[i]);
    auto child = kiv::platform::LineChild::start(spec);
    if (!child) return 3;
    say("self " + std::to_string(::GetCurrentProcessId()) + "\n");
    say("pid " + std::to_string(child->pid()) + "\n");
    while (auto line = child->read_line(std::chrono::minutes(1))) say(*line + "\n");
    return child->wait(std::chrono::minutes(1)).value_or(4);
  }
  if (name == "leave") {
    // <stdout|stderr> <probe args...>: starts this program as the probe the
    // rest names, hands it this one's standard output or error (and nothing
    // for the other), says its own line and the grandchild's pid, and ends
    // with 5 without waiting for it.
    const bool out = arg(1) == "stdout";
    std::wstring line = L"\"" + kiv::platform::current_executable()->wstring() + L"\" " +
                        std::wstring(kiv::testing::PROBE_FLAG, kiv::testing::PROBE_FLAG + std::strlen(kiv::testing::PROBE_FLAG));
    for (int i = 2; i < argc; ++i) line += L" " + std::wstring(argv[i], argv[i] + std::strlen(argv[i]));
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = INVALID_HANDLE_VALUE;
    info.hStdOutput = out ? ::GetStdHandle(STD_OUTPUT_HANDLE) : INVALID_HANDLE_VALUE;
    info.hStdError = out ? INVALID_HANDLE_VALUE : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &info,
                          &process))
      return 3;
    say("own output\n");
    say("grandchild " + std::to_string(process.dwProcessId) + "\n");
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return 5;
  }
  if (name == "spew") {
    // Writes to its standard error without a pause until the write fails
    // (its reader has gone) or ten minutes have passed.
    const std::string chunk(4096, 'e');
    const ULONGLONG until = ::GetTickCount64() + 600000;
    DWORD n = 0;
    while (::GetTickCount64() < until &&
           ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
    }
    return 0;
  }
  if (name == "connect") {
    // Connects to the address, says so, and holds the connection (at most
    // a minute).
    auto address = kiv::platform::SocketAddress::parse(arg(1));
    if (!address) return 2;
    auto stream = kiv::platform::TcpStream::connect(*address, std::chrono::seconds(30));
    if (!stream) return 3;
    say("connected\n");
    ::Sleep(60000);
    return 0;
  }
  if (name == "stop-self") {
    // [take]: takes stop requests when told to, sets its own stop event as
    // another process would, and says at once whether a stop is requested
    // and whether the event exists.
    if (arg(1) == "take") kiv::platform::install_stop_handlers();
    (void)kiv::platform::sleep_unless_stopped(std::chrono::milliseconds(1));
    const std::wstring event_name = L"Local\\kiv-stop-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str());
    if (event != nullptr) ::SetEvent(event);
    say(event != nullptr ? "event\n" : "no event\n");
    say(kiv::platform::stop_requested() ? "stop requested\n" : "no stop requested\n");
    return 0;
  }
  if (name == "console-event") {
    // <event>: takes stop requests and hands the console control event to
    // their handler on a thread of its own, as Windows does, ending the
    // process with 9 once the handler returns from an event after which
    // Windows would. Once it sees the stop, the main thread finishes in a
    // moment (closing a spool, say), says so and ends with 7; for any other
    // event it first waits (at most a minute) for the handler to return.
    kiv::platform::install_stop_handlers();
    const unsigned long event = std::strtoul(arg(1).c_str(), nullptr, 10);
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    HANDLE returned = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([event, ending, returned] {
      (void)kiv::platform::handle_console_control(event);
      ::SetEvent(returned);
      if (ending) ::ExitProcess(9);
    }).detach();
    if (kiv::platform::sleep_unless_stopped(std::chrono::minutes(1))) return 4;
    say("stopped\n");
    ::Sleep(100);
    if (!ending) say(::WaitForSingleObject(returned, 60000) == WAIT_OBJECT_0 ? "returned\n" : "held\n");
    say("finished\n");
    return 7;
  }
  if (name == "stop-aware") {
    // Takes stop requests and says when one came (within a minute).
    kiv::platform::install_stop_handlers();
    say("ready\n");
    const bool slept = kiv::platform::sleep_unless_stopped(std::chrono::minutes(1));
    say(slept ? "slept\n" : "stopped\n");
    return 7;
  }
  return 99;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the Linux suite: the program's fixed deadlines (a rename that
  // waits for readers to let go, a lock, a socket) stretched for this
  // process and every process it starts, unless the caller set a scale
  // (KIV_TEST_DEADLINE_SCALE=1 runs with the program's own). Under Wine on a
  // busy machine a healthy rename can miss a deadline meant for Windows.
  if (!kiv::platform::get_env(kiv::platform::DEADLINE_SCALE_ENV))
    kiv::platform::set_env(kiv::platform::DEADLINE_SCALE_ENV, "10");
  if (argc >= 2 && std::strcmp(argv[1], kiv::testing::PROBE_FLAG) == 0) return run_probe(argc - 2, argv + 2);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
