#include "platform/process.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cwctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/deadline_scale.hpp"
#include "platform/handle_win32.hpp"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- stop requests ---------------------------------------------------------

// A stop request reaches a process of this program in one of two ways: the
// console's control events (Ctrl+C, Ctrl+Break, the console closing), and,
// from another process, the named event "Local\kiv-stop-<pid>", which a
// process that takes stop requests creates and whose setting is this
// program's form of SIGTERM. Both set the same manual-reset event, which
// stop_requested looks at itself: no thread has to be there to notice it.
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_takes_stop_requests{false};

std::wstring stop_event_name(Pid pid) { return L"Local\\kiv-stop-" + std::to_wstring(pid); }

HANDLE stop_event() {
  static HANDLE event = [] {
    HANDLE made = ::CreateEventW(nullptr, TRUE, FALSE, stop_event_name(::GetCurrentProcessId()).c_str());
    return made != nullptr ? made : ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }();
  return event;
}

BOOL WINAPI on_console_control(DWORD event) { return handle_console_control(event) ? TRUE : FALSE; }

// ---- threads whose blocking reads can be cut short -------------------------

class Thread {
 public:
  Thread() = default;
  // Runs `body` on a thread of its own. When none can be had, the body is
  // dropped unrun and started() is false: its work (a read or write that
  // waits on another process, with no deadline) is never done on the
  // caller's thread instead.
  explicit Thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    handle_.reset(::CreateThread(nullptr, 0, &Thread::run, owned.get(), 0, nullptr));
    if (handle_) owned.release();
    else error_ = ::GetLastError();
  }
  bool started() const { return static_cast<bool>(handle_); }
  // Why it could not be started.
  DWORD error() const { return error_; }
  // True once it has ended, within `timeout`.
  bool join(std::chrono::milliseconds timeout) {
    if (!handle_) return true;
    return ::WaitForSingleObject(handle_.get(), wait_milliseconds(timeout)) == WAIT_OBJECT_0;
  }
  // Ends the read or write it is blocked in.
  void cancel_io() {
    if (handle_) ::CancelSynchronousIo(handle_.get());
  }

 private:
  static DWORD WINAPI run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
  }
  Handle handle_;
  DWORD error_ = ERROR_SUCCESS;
};

// What one output pipe has given so far; shared with its reader thread,
// which may outlive a caller that stopped waiting for it.
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  std::size_t cap = SIZE_MAX;
  bool truncated = false;
  bool done = false;
  // Set when the reading is to stop: looked at between reads, since a cancel
  // that lands between two reads cuts nothing short.
  std::atomic<bool> stop{false};
};

class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(Handle pipe, std::size_t cap) : collected_(std::make_shared<Collected>()) {
    collected_->cap = cap;
    auto collected = collected_;
    HANDLE h = pipe.release();
    thread_ = Thread([collected, h] {
      char buf[65536];
      while (!collected->stop.load()) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
        const std::lock_guard lock(collected->mutex);
        const std::size_t room = collected->bytes.size() < collected->cap ? collected->cap - collected->bytes.size() : 0;
        collected->bytes.append(buf, std::min<std::size_t>(n, room));
        if (n > room) collected->truncated = true;
        collected->changed.notify_all();
      }
      ::CloseHandle(h);
      const std::lock_guard lock(collected->mutex);
      collected->done = true;
      collected->changed.notify_all();
    });
    if (!thread_.started()) {
      ::CloseHandle(h);
      collected_->done = true;
    }
  }
  // False when no reader thread could be had: nothing is read.
  bool started() const { return thread_.started(); }
  DWORD start_error() const { return thread_.error(); }
  bool active() const { return collected_ != nullptr; }
  Collected& collected() { return *collected_; }
  // Waits for the end of the pipe until `deadline`; past it the reading is
  // stopped (a process the child left behind keeps the pipe open, and may
  // keep writing to it).
  void finish(Clock::time_point deadline) {
    if (!collected_) return;
    {
      std::unique_lock lock(collected_->mutex);
      collected_->changed.wait_until(lock, deadline, [&] { return collected_->done; });
    }
    stop();
  }
  // Ends the reading and waits for the reader: the flag ends a reader that
  // is between reads or whose reads keep returning data, the cancels one
  // blocked in a read, repeated for a cancel that came just before the read.
  // A reader that no cancel reaches within a few seconds is left to end by
  // itself: it shares nothing with its caller but what it collected.
  void stop() {
    if (!collected_) return;
    collected_->stop.store(true);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!thread_.join(std::chrono::milliseconds(20)) && Clock::now() < until) thread_.cancel_io();
  }
  std::string take(bool& truncated) {
    const std::lock_guard lock(collected_->mutex);
    truncated = collected_->truncated;
    return std::move(collected_->bytes);
  }

 private:
  std::shared_ptr<Collected> collected_;
  Thread thread_;
};

// ---- command lines and environments ----------------------------------------

// One argument as the C runtime's parser reads it back: quoted when it is
// empty or holds a blank, a tab or a quote; backslashes doubled before a
// quote and at the end.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring quoted_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, widen(program));
  for (const auto& arg : args) {
    line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

// A batch file is not a program: Windows runs it through the command
// interpreter, which reads the command line again by rules of its own.
bool is_batch_file(const fs::path& program) {
  std::wstring extension = program.extension().wstring();
  for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L".bat" || extension == L".cmd";
}

// The command interpreter named by ComSpec when that is a full path, else
// the one in the system folder; never one found on PATH or in the current
// folder.
std::optional<fs::path> command_interpreter() {
  if (auto named = get_env_nonempty("ComSpec")) {
    fs::path path(widen(*named));
    if (path.is_absolute()) return path;
  }
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return fs::path(std::wstring(folder, length)) / L"cmd.exe";
}

// Whether the interpreter passes the text on as it is between double quotes:
// it expands %NAME% there too, a quote of the text's own would end the
// quoting (and let & | < > ^ ( ) run commands), CR, LF and NUL end the
// command, and a final backslash would make the quote after it a quote of
// the text for the program the batch file passes it on to.
bool batch_safe(std::wstring_view text) {
  if (text.find_first_of(std::wstring_view(L"\"%\r\n\0", 5)) != std::wstring_view::npos) return false;
  return text.empty() || text.back() != L'\\';
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return env_names_equal(n, name); });
}

EnvList child_environment(const ChildSpec& spec) {
  EnvList vars;
  if (spec.env_mode == EnvMode::Inherit) {
    std::vector<std::string> dropped(spec.env_remove);
    for (const auto& [name, _] : spec.env) dropped.push_back(name);
    for (auto& kv : environment())
      if (!has_name(dropped, kv.first)) vars.push_back(std::move(kv));
  }
  vars.insert(vars.end(), spec.env.begin(), spec.env.end());
  return vars;
}

// Whether "NAME=value" means that pair to the system, which reads a name up
// to the first "=" after its first character (a name that begins with "=",
// as the per-drive folders "=C:" do, is the system's own), and an entry up to
// its NUL.
bool env_pair_fits(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=', 1) == std::string::npos && name.find('\0') == std::string::npos &&
         value.find('\0') == std::string::npos;
}

// The environment block of a child: "NAME=value" and a NUL for each pair in
// order, and one more NUL. A list that a block cannot hold as it is fails.
Result<std::wstring, SpawnError> env_block_of(const EnvList& vars) {
  std::wstring block;
  for (const auto& [name, value] : vars) {
    if (!env_pair_fits(name, value)) return Err{SpawnError{SpawnFailure::Start, ERROR_INVALID_PARAMETER}};
    block += widen(name + "=" + value);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// ---- processes ---------------------------------------------------------

struct ProcessEntry {
  Pid parent = 0;
  std::string exe;
};

// Every process of one snapshot: pid -> parent and program file name.
std::map<Pid, ProcessEntry> process_table() {
  std::map<Pid, ProcessEntry> table;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    table[entry.th32ProcessID] = ProcessEntry{entry.th32ParentProcessID, narrow(name)};
    entry.dwSize = sizeof entry;
  }
  return table;
}

std::int64_t nanos_of(const FILETIME& time) {
  return unix_nanos_of_filetime((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

std::optional<std::int64_t> creation_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return nanos_of(created);
}

// Ends the process and every process below it: the form a POSIX system's
// process group kill takes here. A snapshot names parents by pid only, and a
// pid is given again once its process is gone, so a process counts as a
// child only if it was born after its parent (else its parent pid named an
// older process) and before the snapshot was taken (else its pid has since
// gone to a new process). The handle of every process ended is held until
// the walk is over: their pids are not given again meanwhile, and a process
// naming one of them as its parent is its child. A child may have started a
// process of its own after the snapshot, before it was ended: the walk goes
// on with new snapshots until one shows no child left.
void terminate_tree(HANDLE root, Pid root_pid) {
  const auto started = creation_of(root);
  ::TerminateProcess(root, 1);
  if (!started) return;
  ::WaitForSingleObject(root, 1000);
  std::map<Pid, std::int64_t> ended{{root_pid, *started}};  // pid -> birth
  std::vector<Handle> held;
  constexpr int MOST_ROUNDS = 16;
  for (int round = 0; round < MOST_ROUNDS; ++round) {
    // The clock processes are stamped with, which may be coarse: a process
    // stamped with the very tick the snapshot was taken in counts as newer.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::int64_t taken = nanos_of(now);
    const auto table = process_table();
    const std::size_t held_before = held.size();
    bool too_new = false;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, entry] : table) {
        const auto parent = ended.find(entry.parent);
        if (parent == ended.end() || ended.contains(pid)) continue;
        Handle child(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
        if (!child) continue;
        const auto born = creation_of(child.get());
        if (!born || *born < parent->second) continue;
        if (*born >= taken) {
          too_new = true;  // born as the snapshot was taken, or a new holder of the pid: the next round tells
          continue;
        }
        ::TerminateProcess(child.get(), 1);
        ended.emplace(pid, *born);
        held.push_back(std::move(child));
        grew = true;
      }
    }
    if (held.size() == held_before && !too_new) return;
    if (too_new) ::Sleep(16);  // a tick of the coarse clock
    // Ending is not instant: a process is waited for (briefly) so that it
    // starts nothing after the next snapshot.
    for (std::size_t i = held_before; i < held.size(); ++i) ::WaitForSingleObject(held[i].get(), 1000);
  }
}

bool still_running(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// A started child that its caller cannot serve (no thread to read one of its
// outputs, or to feed its input) is not left to run, nor waited for without
// a deadline: it is ended with what it started, the threads that did start
// are stopped, and the start fails with `error`.
SpawnError abandon_child(HANDLE process, Pid pid, PipeReader& out, PipeReader& err, DWORD error) {
  terminate_tree(process, pid);
  ::WaitForSingleObject(process, 5000);
  out.stop();
  err.stop();
  return SpawnError{SpawnFailure::Start, static_cast<int>(error)};
}

// The error of the reader that could not be started.
DWORD reader_error(const PipeReader& out, const PipeReader& err) {
  return !out.started() ? out.start_error() : err.start_error();
}

// Asks a process of this program to stop through its stop event; any other
// process is ended, as a POSIX termination signal ends a process that does
// not handle it.
bool request_stop(HANDLE process, Pid pid) {
  Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str()));
  if (event) return ::SetEvent(event.get()) != 0;
  return ::TerminateProcess(process, 1) != 0;
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

// The parts of a start that every form shares: the handles the child
// inherits, named in its start-up record and in nothing else.
struct StartRequest {
  std::wstring application;   // empty: found from the command line
  std::wstring command_line;
  std::optional<std::wstring> environment;
  std::optional<fs::path> cwd;
  DWORD flags = 0;
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE err = INVALID_HANDLE_VALUE;
};

Result<PROCESS_INFORMATION, SpawnError> start_process(StartRequest request) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {request.in, request.out, request.err}) {
    if (!Handle::valid(h) || std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return Err{SpawnError{SpawnFailure::AttributeListSize, static_cast<int>(::GetLastError())}};
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return Err{SpawnError{SpawnFailure::AttributeListInit, static_cast<int>(::GetLastError())}};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(list);
    return Err{SpawnError{SpawnFailure::HandleListAttribute, static_cast<int>(::GetLastError())}};
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = request.in;
  info.StartupInfo.hStdOutput = request.out;
  info.StartupInfo.hStdError = request.err;
  info.lpAttributeList = list;
  DWORD flags = request.flags | EXTENDED_STARTUPINFO_PRESENT;
  if (request.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  const std::wstring cwd = request.cwd ? request.cwd->wstring() : std::wstring();
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(
      request.application.empty() ? nullptr : request.application.c_str(), request.command_line.data(), nullptr,
      nullptr, !inherited.empty(), flags, request.environment ? request.environment->data() : nullptr,
      cwd.empty() ? nullptr : cwd.c_str(), &info.StartupInfo, &process);
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!started) return Err{SpawnError{SpawnFailure::Start, static_cast<int>(error)}};
  return process;
}

// A pipe whose read end stays with this process and whose write end is for
// a child.
bool make_pipe(Handle& read_end, Handle& write_end) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  return true;
}

Handle open_null(bool write) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
}

Result<StartRequest, SpawnError> request_for(const ChildSpec& spec, const fs::path& program) {
  StartRequest request;
  if (is_batch_file(program)) {
    const auto shell = command_interpreter();
    if (!shell) return Err{SpawnError{SpawnFailure::Start, ERROR_FILE_NOT_FOUND}};
    auto line = batch_command_line(*shell, program, spec.args);
    if (!line) return Err{SpawnError{SpawnFailure::Start, ERROR_BAD_ARGUMENTS}};
    request.application = shell->wstring();
    request.command_line = std::move(*line);
  } else {
    request.application = program.wstring();
    request.command_line = quoted_command_line(spec.program, spec.args);
  }
  // Always a block of its own: an empty list is an empty environment here.
  auto block = env_block_of(child_environment(spec));
  if (!block) return Err{block.error()};
  request.environment = std::move(*block);
  request.cwd = spec.cwd;
  request.flags = spec.no_window ? CREATE_NO_WINDOW : 0;
  return request;
}

using NtQuery = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);

NtQuery nt_query() {
  static const auto query = reinterpret_cast<NtQuery>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line as the process's own parameter block holds it, read out
// of its memory: for systems without the query below (before Windows 8.1,
// and Wine).
std::optional<std::wstring> command_line_from_memory(Pid pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (nt_query()(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr)
    return std::nullopt;
  const auto read = [&](const void* at, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process.get(), at, into, size, &got) && got == size;
  };
  PRTL_USER_PROCESS_PARAMETERS parameters = nullptr;
  UNICODE_STRING line{};
  if (!read(reinterpret_cast<const char*>(basic.PebBaseAddress) + offsetof(PEB, ProcessParameters), &parameters,
            sizeof parameters) ||
      parameters == nullptr ||
      !read(reinterpret_cast<const char*>(parameters) + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine), &line,
            sizeof line))
    return std::nullopt;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !read(line.Buffer, text.data(), text.size() * sizeof(wchar_t))) return std::nullopt;
  return text;
}

// Another process's command line, through the query ntdll answers, else
// from the process's memory.
std::optional<std::wstring> command_line_of(Pid pid) {
  if (pid == ::GetCurrentProcessId()) return std::wstring(::GetCommandLineW());
  if (nt_query() == nullptr) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  constexpr auto PROCESS_COMMAND_LINE_INFORMATION = static_cast<PROCESSINFOCLASS>(60);
  std::vector<unsigned char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const LONG status = nt_query()(process.get(), PROCESS_COMMAND_LINE_INFORMATION, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    if (needed <= buffer.size()) return command_line_from_memory(pid);
    buffer.resize(needed);
  }
  return std::nullopt;
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

std::optional<fs::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

// A process whose object someone still holds open has ended all the same.
bool process_exists(Pid pid) {
  if (!is_single_process_pid(pid)) return false;
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return still_running(process.get());
}

bool signal_process(Pid pid, Signal sig) {
  if (!is_single_process_pid(pid)) return false;
  Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process || !still_running(process.get())) return false;
  if (sig == Signal::Kill) return ::TerminateProcess(process.get(), 1) != 0;
  return request_stop(process.get(), pid);
}

std::optional<std::chrono::system_clock::time_point> process_start_time(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process || !still_running(process.get())) return std::nullopt;
  const auto nanos = creation_of(process.get());
  if (!nanos) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*nanos)));
}

bool signal_if_started_by(Pid pid, Signal sig, std::chrono::system_clock::time_point latest_start) {
  if (!is_single_process_pid(pid) || pid == 4 || is_self_or_ancestor(pid)) return false;
  // The handle names the process whose start time is read, and is the one
  // signalled.
  Handle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process || !still_running(process.get())) return false;
  const auto nanos = creation_of(process.get());
  if (!nanos) return false;
  const auto started = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*nanos)));
  if (started > latest_start) return false;
  if (sig == Signal::Kill) return ::TerminateProcess(process.get(), 1) != 0;
  return request_stop(process.get(), pid);
}

void terminate_process(Pid pid, std::chrono::milliseconds grace) {
  if (!is_single_process_pid(pid)) return;
  Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process || !still_running(process.get())) return;
  if (!request_stop(process.get(), pid)) return;
  if (::WaitForSingleObject(process.get(), wait_milliseconds(grace)) == WAIT_TIMEOUT)
    ::TerminateProcess(process.get(), 1);
}

bool stop_own_process(Pid pid, std::string_view subcommand, std::string_view id, std::chrono::milliseconds grace) {
  if (!is_single_process_pid(pid)) return false;
  grace = scaled_deadline(grace);
  // Taken before the check: from here on it names the process checked.
  Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process || !is_own_process(pid, subcommand, id)) return false;
  if (!request_stop(process.get(), pid)) return false;
  if (::WaitForSingleObject(process.get(), wait_milliseconds(grace)) == WAIT_TIMEOUT)
    ::TerminateProcess(process.get(), 1);
  return true;
}

// A snapshot holds every process: one is taken for a whole walk.
ProcessLookup process_table_lookup() {
  auto table = std::make_shared<const std::map<Pid, ProcessEntry>>(process_table());
  return [table](Pid pid) -> std::optional<ProcessInfo> {
    if (!is_single_process_pid(pid)) return std::nullopt;
    const auto found = table->find(pid);
    if (found == table->end()) return std::nullopt;
    return ProcessInfo{pid, found->second.parent, found->second.exe, found->second.exe};
  };
}

std::optional<ProcessInfo> read_process(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  return process_table_lookup()(pid);
}

std::optional<std::string> read_process_program(Pid pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  wchar_t buffer[32768];
  DWORD size = sizeof buffer / sizeof buffer[0];
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) return std::nullopt;
  return forward_slashes(narrow(std::wstring_view(buffer, size)));
}

std::optional<std::vector<std::string>> read_process_args(Pid pid, std::size_t at_most) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  auto line = command_line_of(pid);
  if (!line) return std::nullopt;
  return split_command_line(*line, at_most);
}

std::optional<ProcessImage> read_process_image(Pid pid) {
  auto program = read_process_program(pid);
  if (!program) return std::nullopt;
  auto args = read_process_args(pid, SIZE_MAX);
  if (!args) return std::nullopt;
  return ProcessImage{std::move(*program), std::move(*args)};
}

// A name with a folder in it is a path; any other is looked for in the
// folders of PATH, as it is and with each extension of PATHEXT.
std::optional<fs::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const std::string extensions = get_env_nonempty("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  const auto runnable = [&](const fs::path& candidate) -> std::optional<fs::path> {
    std::error_code ec;
    if (candidate.has_extension() && fs::is_regular_file(candidate, ec)) return candidate;
    for (std::size_t start = 0; start <= extensions.size();) {
      std::size_t end = extensions.find(';', start);
      if (end == std::string::npos) end = extensions.size();
      if (end > start) {
        fs::path with = candidate;
        with += fs::path(widen(extensions.substr(start, end - start)));
        if (fs::is_regular_file(with, ec)) return with;
      }
      start = end + 1;
    }
    return std::nullopt;
  };
  const fs::path given(widen(program));
  if (program.find_first_of("/\\:") != std::string::npos) return runnable(given);
  const std::string path = get_env("PATH").value_or("");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    if (end > start)
      if (auto found = runnable(fs::path(widen(path.substr(start, end - start))) / given)) return found;
    start = end + 1;
  }
  return std::nullopt;
}

// ---- the captured run without inherited handles ------------------------

std::wstring build_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& arg : args) line += L" \"" + widen(arg) + L"\"";
  line += L'\0';
  return line;
}

std::optional<std::wstring> batch_command_line(const fs::path& shell, const fs::path& script,
                                              const std::vector<std::string>& args) {
  // /d: no AutoRun commands of the registry; /e:ON: the extensions that
  // batch files count on (%~dp0); /v:OFF: no expansion of !NAME!; /s /c:
  // the rest, its first and last quote taken away, is the command.
  std::wstring line = L"\"" + shell.wstring() + L"\" /d /e:ON /v:OFF /s /c \"";
  const std::wstring file = script.wstring();
  if (!batch_safe(file)) return std::nullopt;
  line += L"\"" + file + L"\"";
  for (const auto& arg : args) {
    const std::wstring wide = widen(arg);
    if (!batch_safe(wide)) return std::nullopt;
    line += L" \"" + wide + L"\"";
  }
  line += L'"';
  return line;
}

Result<std::optional<std::wstring>, SpawnError> build_env_block(const EnvList& env) {
  if (env.empty()) return std::optional<std::wstring>();
  auto block = env_block_of(env);
  if (!block) return Err{block.error()};
  return std::optional<std::wstring>(std::move(*block));
}

std::string read_pipe_to_end(void* pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(pipe);
  return out;
}

Result<ChildResult, SpawnError> run_captured_no_inherit(const fs::path& program, const std::vector<std::string>& args,
                                                        const EnvList& env, std::chrono::milliseconds timeout) {
  const auto fail = [](SpawnFailure failure) { return Err{SpawnError{failure, static_cast<int>(::GetLastError())}}; };
  auto env_block = build_env_block(env);
  if (!env_block) return Err{env_block.error()};
  std::optional<std::wstring> block = std::move(*env_block);
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &inheritable, 0)) return fail(SpawnFailure::StdoutPipe);
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  if (!::CreatePipe(&err_r, &err_w, &inheritable, 0)) {
    const auto failed = fail(SpawnFailure::StderrPipe);
    ::CloseHandle(out_r);
    ::CloseHandle(out_w);
    return failed;
  }
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  const auto close_pipes = [&] {
    for (HANDLE h : {out_r, out_w, err_r, err_w}) ::CloseHandle(h);
  };
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) {
    close_pipes();
    return Err{SpawnError{SpawnFailure::AttributeListSize, 0}};
  }
  std::vector<unsigned char> buffer(size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    const auto failed = fail(SpawnFailure::AttributeListInit);
    close_pipes();
    return failed;
  }
  HANDLE handles[2] = {out_w, err_w};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr)) {
    const auto failed = fail(SpawnFailure::HandleListAttribute);
    ::DeleteProcThreadAttributeList(list);
    close_pipes();
    return failed;
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
  info.StartupInfo.hStdOutput = out_w;
  info.StartupInfo.hStdError = err_w;
  info.lpAttributeList = list;
  std::wstring command_line = build_command_line(program, args);
  DWORD flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, block ? block->data() : nullptr,
                        nullptr, &info.StartupInfo, &process)) {
    const auto failed = fail(SpawnFailure::Start);
    ::DeleteProcThreadAttributeList(list);
    close_pipes();
    return failed;
  }
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  ::DeleteProcThreadAttributeList(list);
  Handle child(process.hProcess), thread(process.hThread);

  // Both outputs are read by readers of their own, whose state outlives
  // neither this call nor them. The child is waited for until the deadline,
  // and past it ended together with what it started. Output still open a
  // moment after the child's end belongs to something it left behind: the
  // reading stops then, and both readers are joined before the call returns.
  PipeReader out(Handle(out_r), SIZE_MAX);
  PipeReader err(Handle(err_r), SIZE_MAX);
  if (!out.started() || !err.started())
    return Err{abandon_child(child.get(), process.dwProcessId, out, err, reader_error(out, err))};
  constexpr std::chrono::milliseconds LONGEST = std::chrono::hours(24 * 365 * 100);
  const auto deadline = Clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), LONGEST);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      terminate_tree(child.get(), process.dwProcessId);
      ::WaitForSingleObject(child.get(), 5000);
      break;
    }
    const std::chrono::milliseconds slice = std::min<std::chrono::milliseconds>(left, std::chrono::minutes(1));
    if (::WaitForSingleObject(child.get(), wait_milliseconds(slice)) == WAIT_OBJECT_0) break;
  }
  const auto drain_until = Clock::now() + std::chrono::seconds(1);
  out.finish(drain_until);
  err.finish(drain_until);
  bool ignored = false;
  std::string out_bytes = out.take(ignored);
  std::string err_bytes = err.take(ignored);

  ChildResult result;
  DWORD code = 0;
  result.exit_code = ::GetExitCodeProcess(child.get(), &code) && code != STILL_ACTIVE ? static_cast<int>(code) : -1;
  if (timed_out) {
    result.exit_code = -1;
    result.timed_out = true;
  }
  result.out = std::move(out_bytes);
  result.err = std::move(err_bytes);
  return result;
}

// ---- the general runner ----------------------------------------------------

namespace {

struct Started {
  Handle process;
  Pid pid = 0;
  Handle in;  // this side's write end of the child's standard input
  PipeReader out, err;
};

Result<Started, SpawnError> start_piped(const ChildSpec& spec) {
  auto program = find_program(spec.program);
  if (!program) return Err{SpawnError{SpawnFailure::Start, ERROR_FILE_NOT_FOUND}};
  Handle out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w)) return Err{SpawnError{SpawnFailure::StdoutPipe, static_cast<int>(::GetLastError())}};
  if (!make_pipe(err_r, err_w)) return Err{SpawnError{SpawnFailure::StderrPipe, static_cast<int>(::GetLastError())}};
  if (spec.stdin_data && !make_pipe(in_r, in_w))
    return Err{SpawnError{SpawnFailure::StdinPipe, static_cast<int>(::GetLastError())}};
  Handle null_in;
  if (!spec.stdin_data) null_in = open_null(false);
  auto made = request_for(spec, *program);
  if (!made) return Err{made.error()};
  StartRequest request = std::move(*made);
  request.in = spec.stdin_data ? in_r.get() : null_in.get();
  request.out = out_w.get();
  request.err = err_w.get();
  auto process = start_process(std::move(request));
  if (!process) return Err{process.error()};
  ::CloseHandle(process->hThread);
  Started started;
  started.process.reset(process->hProcess);
  started.pid = process->dwProcessId;
  started.in = std::move(in_w);
  // Only the child holds the write ends now: its end closes the pipes.
  out_w.reset();
  err_w.reset();
  started.out = PipeReader(std::move(out_r), spec.max_out_bytes);
  started.err = PipeReader(std::move(err_r), spec.max_err_bytes);
  if (!started.out.started() || !started.err.started())
    return Err{abandon_child(started.process.get(), started.pid, started.out, started.err,
                             reader_error(started.out, started.err))};
  return started;
}

}  // namespace

// The system's message for the code, in the user's language, without its
// final full stop and line break; the bare number when it has none.
std::string spawn_system_error_text(int system_error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(system_error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? std::wstring_view(text, length) : std::wstring_view());
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (std::iswspace(message.back()) || message.back() == L'.')) message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(system_error));
  return narrow(message);
}

Result<ChildResult, SpawnError> run_child(const ChildSpec& spec) {
  auto started = start_piped(spec);
  if (!started) return Err{started.error()};
  Started& child = *started;
  Thread writer;
  if (spec.stdin_data) {
    HANDLE in = child.in.get();
    std::string data = *spec.stdin_data;
    writer = Thread([in, data = std::move(data)] {
      std::string_view left = data;
      while (!left.empty()) {
        DWORD n = 0;
        if (!::WriteFile(in, left.data(), static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 20)), &n, nullptr))
          break;
        left.remove_prefix(n);
      }
      ::CloseHandle(in);
    });
    if (!writer.started())
      return Err{abandon_child(child.process.get(), child.pid, child.out, child.err, writer.error())};
    child.in.release();  // the writer closes it
  }
  ChildResult result;
  auto deadline = Clock::now() + spec.timeout;
  bool asked = false, killed = false;
  for (;;) {
    const auto now = Clock::now();
    if (!asked && spec.stop_on_request && stop_requested()) {
      result.stopped = true;
      deadline = now;
    }
    if (now >= deadline) {
      if (!asked) {
        result.timed_out = !result.stopped;
        request_stop(child.process.get(), child.pid);
        asked = true;
        deadline = now + spec.kill_grace;
        continue;
      }
      terminate_tree(child.process.get(), child.pid);
      killed = true;
      ::WaitForSingleObject(child.process.get(), 5000);
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const std::chrono::milliseconds slice(spec.stop_on_request ? 50 : 1000);
    if (::WaitForSingleObject(child.process.get(), wait_milliseconds(std::min(left, slice))) == WAIT_OBJECT_0) break;
  }
  if (asked && !killed) terminate_tree(child.process.get(), child.pid);
  const auto drain_until = Clock::now() + std::chrono::seconds(1);
  child.out.finish(drain_until);
  child.err.finish(drain_until);
  if (!writer.join(std::chrono::milliseconds(100))) writer.cancel_io();
  result.out = child.out.take(result.out_truncated);
  result.err = child.err.take(result.err_truncated);
  result.exit_code = asked ? -1 : exit_code_of(child.process.get());
  return result;
}

struct LineChild::State {
  Started child;
  std::size_t out_read = 0;  // how much of the output lines have taken
  std::optional<int> exit_code;
  std::string err_copy;
};

LineChild::LineChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineChild::LineChild(LineChild&& other) noexcept = default;
LineChild& LineChild::operator=(LineChild&& other) noexcept = default;

LineChild::~LineChild() {
  if (!state_ || state_->exit_code) return;
  terminate_tree(state_->child.process.get(), state_->child.pid);
  (void)wait(std::chrono::seconds(5));
}

Result<LineChild, SpawnError> LineChild::start(const ChildSpec& spec) {
  if (spec.stdin_data) return Err{SpawnError{SpawnFailure::StdinPipe, ERROR_INVALID_PARAMETER}};
  auto started = start_piped(spec);
  if (!started) return Err{started.error()};
  auto state = std::make_unique<State>();
  state->child = std::move(*started);
  return LineChild(std::move(state));
}

Pid LineChild::pid() const { return state_->child.pid; }

const std::string& LineChild::err() const {
  Collected& err = state_->child.err.collected();
  const std::lock_guard lock(err.mutex);
  state_->err_copy = err.bytes;
  return state_->err_copy;
}

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  Collected& out = state_->child.out.collected();
  std::unique_lock lock(out.mutex);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = out.bytes.find('\n', state_->out_read);
    if (nl != std::string::npos) {
      std::string line = out.bytes.substr(state_->out_read, nl - state_->out_read);
      state_->out_read = nl + 1;
      if (state_->out_read > out.bytes.size() / 2) {
        out.bytes.erase(0, state_->out_read);
        state_->out_read = 0;
      }
      return line;
    }
    if (out.done) return std::nullopt;
    if (out.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (out.bytes.find('\n', state_->out_read) == std::string::npos) return std::nullopt;
    }
  }
}

bool LineChild::signal(Signal sig) {
  if (state_->exit_code || !still_running(state_->child.process.get())) return false;
  if (sig == Signal::Kill) return ::TerminateProcess(state_->child.process.get(), 1) != 0;
  return request_stop(state_->child.process.get(), state_->child.pid);
}

std::optional<int> LineChild::wait(std::chrono::milliseconds timeout) {
  if (!state_->exit_code) {
    if (::WaitForSingleObject(state_->child.process.get(), wait_milliseconds(timeout)) != WAIT_OBJECT_0)
      return std::nullopt;
    state_->exit_code = exit_code_of(state_->child.process.get());
    const auto drain_until = Clock::now() + std::chrono::seconds(1);
    state_->child.out.finish(drain_until);
    state_->child.err.finish(drain_until);
  }
  return state_->exit_code;
}

namespace {

// A child that outlives its caller: a process group of its own, no window,
// outside the caller's job where that is allowed.
Result<Pid, SpawnError> start_detached(const ChildSpec& spec, HANDLE out) {
  auto program = find_program(spec.program);
  if (!program) return Err{SpawnError{SpawnFailure::Start, ERROR_FILE_NOT_FOUND}};
  Handle null_in = open_null(false);
  for (DWORD breakaway : {DWORD{CREATE_BREAKAWAY_FROM_JOB}, DWORD{0}}) {
    auto made = request_for(spec, *program);
    if (!made) return Err{made.error()};
    StartRequest request = std::move(*made);
    request.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | breakaway;
    request.in = null_in.get();
    request.out = out;
    request.err = out;
    auto process = start_process(std::move(request));
    if (!process) {
      if (breakaway != 0 && process.error().system_error == ERROR_ACCESS_DENIED) continue;
      return Err{process.error()};
    }
    ::CloseHandle(process->hThread);
    ::CloseHandle(process->hProcess);
    return static_cast<Pid>(process->dwProcessId);
  }
  return Err{SpawnError{SpawnFailure::Start, ERROR_ACCESS_DENIED}};
}

}  // namespace

Result<Pid, SpawnError> spawn_detached(const ChildSpec& spec, const std::optional<fs::path>& output_file) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle out(output_file ? ::CreateFileW(output_file->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                         : open_null(true).release());
  if (!out) return Err{SpawnError{SpawnFailure::Start, static_cast<int>(::GetLastError())}};
  return start_detached(spec, out.get());
}

// Windows runs a program only in a process of its own.
bool can_replace_process() { return false; }

SpawnError replace_process(const ChildSpec&) { return SpawnError{SpawnFailure::Start, ERROR_NOT_SUPPORTED}; }

// Windows raises no signal for a write to a closed pipe: the write fails.
void ignore_broken_pipes() {}

// The home lies under the user's own profile, whose access list keeps other
// users out already.
void keep_created_files_private() {}

// The system's heap gives blocks of this size back on its own when they are
// freed.
void return_large_buffers() {}

// Missing standard handles are opened on NUL; and the C library's three
// streams pass bytes as they are: its text mode would turn every line feed
// of an event line or a hook's JSON into a carriage return and a line feed.
void ensure_standard_streams() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (Handle::valid(::GetStdHandle(which))) continue;
    Handle null = open_null(which != STD_INPUT_HANDLE);
    if (null) ::SetStdHandle(which, null.release());
  }
  for (int fd = 0; fd < 3; ++fd) ::_setmode(fd, _O_BINARY);
}

// Windows runs the handler on a thread of its own, and after the console
// closing, a log-off or a shutdown ends the process as soon as the handler
// returns (or 5 s on): the handler holds on so that the main thread can
// finish its stop (a listener marking what it printed, closing its spool).
// The process's own end, once the main thread is done, ends the wait.
bool handle_console_control(unsigned long event) {
  g_stop_requested.store(true);
  ::SetEvent(stop_event());
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::Sleep(wait_milliseconds(CONSOLE_CLOSE_GRACE));
  return true;
}

void install_stop_handlers() {
  static const bool installed = [] {
    stop_event();  // named from here on: another process's request sets it
    g_takes_stop_requests.store(true);
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
    return true;
  }();
  (void)installed;
}

// A process that takes no stop requests never looks at the event (nor makes
// it, which would tell other processes that it takes them).
bool stop_requested() {
  if (g_stop_requested.load()) return true;
  if (g_takes_stop_requests.load() && ::WaitForSingleObject(stop_event(), 0) == WAIT_OBJECT_0)
    g_stop_requested.store(true);
  return g_stop_requested.load();
}

bool sleep_unless_stopped(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds LONGEST = std::chrono::hours(24 * 365 * 100);
  const auto deadline = Clock::now() + std::min(duration, LONGEST);
  while (!stop_requested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const DWORD slice = wait_milliseconds(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
    // stop_requested, at the top of the loop, takes in the event's setting.
    if (g_takes_stop_requests.load()) ::WaitForSingleObject(stop_event(), slice);
    else ::Sleep(slice);
  }
  return !stop_requested();
}

ProcessWait wait_for_process_end(Pid pid, std::chrono::milliseconds timeout) {
  if (!is_single_process_pid(pid)) return ProcessWait::Ended;
  constexpr std::chrono::milliseconds LONGEST = std::chrono::hours(24 * 365 * 100);
  // Where the process cannot be waited on (another user's), a look this often.
  constexpr std::chrono::milliseconds LOOK_PAUSE{20};
  const auto deadline = Clock::now() + std::min(timeout, LONGEST);
  // Taken once: from here on it names the process, whatever gets its pid later.
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process && ::GetLastError() != ERROR_ACCESS_DENIED) return ProcessWait::Ended;
  for (;;) {
    // It also takes in a request made through the stop event.
    if (stop_requested()) return ProcessWait::Stopped;
    if (!process && !process_exists(pid)) return ProcessWait::Ended;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ProcessWait::Running;
    if (!process) left = std::min(left, LOOK_PAUSE);
    HANDLE handles[2];
    DWORD count = 0;
    if (process) handles[count++] = process.get();
    if (g_takes_stop_requests.load()) handles[count++] = stop_event();
    if (count == 0) {
      ::Sleep(wait_milliseconds(left));
      continue;
    }
    const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, wait_milliseconds(left));
    if (process && woke == WAIT_OBJECT_0) return ProcessWait::Ended;
    if (woke == WAIT_FAILED) ::Sleep(wait_milliseconds(std::min(left, LOOK_PAUSE)));
  }
}

}  // namespace kiv::platform
