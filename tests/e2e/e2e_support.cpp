/*
 * Builds the end-to-end test world: a private home with a `claude` symlink on PATH, a git project,
 * a node-run ModelStandIn that answers model requests from a JSON rule script and logs each
 * request as a JSON line, and the plugin installed through cmake and `claude plugin`. World's
 * environment points ANTHROPIC_BASE_URL at ModelStandIn's port, so the model must be started
 * before any `claude` run. SelfSession and StreamSession drive a Claude session either by
 * scripting the model and waiting for the listener's info.json, or by feeding stream-json lines
 * through a FIFO. Processes left behind are found by scanning /proc environments for the home's
 * QOR_HOME entry.
 */
#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/package_version.hpp"
#include "base/text.hpp"
#include "transport/sqlite.hpp"

namespace kiv::e2e {
namespace {

using nlohmann::json;

// Guards against a stand-in left behind, far past the longest scenario.
constexpr std::chrono::seconds STAND_IN_LIFETIME{1200};
constexpr int STAND_IN_MAX_REQUESTS = 2000;

// Root of the source tree, used to find the node script that ModelStandIn runs.
fs::path source_dir() { return KIV_SOURCE_DIR; }

// Splits on separator with no empty trailing piece: "a,b," gives {"a","b"}, "a,,b" gives
// {"a","","b"} and empty text gives an empty vector.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    found.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return found;
}

// Strings come back unquoted, null becomes "", and anything else is its JSON text, so an array
// reads as "[1,2]".
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

// The home supplies the environment and base spec; only the program, working folder and timeout
// (30 s unless given) come from the caller.
Result<platform::ChildResult, platform::SpawnError> run_in(const testing::KivHome& home, const std::string& program,
                                                           std::vector<std::string> args, const fs::path& cwd,
                                                           std::chrono::milliseconds timeout = 30s) {
  platform::ChildSpec spec = home.spec(std::move(args), {.cwd = cwd, .timeout = timeout});
  spec.program = program;
  return platform::run_child(spec);
}

// Throws on a spawn failure ("cannot start") as well as on a nonzero exit, carrying the child's
// stderr in the latter case.
void run_checked(const testing::KivHome& home, const std::string& program, std::vector<std::string> args,
                 const fs::path& cwd, std::chrono::milliseconds timeout = 30s) {
  auto result = run_in(home, program, std::move(args), cwd, timeout);
  if (!result || result->exit_code != 0)
    throw std::runtime_error(program + " failed: " + (result ? result->err : std::string("cannot start")));
}

}  // namespace

// Both files exist before node starts, so the first request meets an empty rule list and the log
// can be read at once.
ModelStandIn::ModelStandIn(const fs::path& folder) : script_(folder / "script.json"), log_(folder / "requests.jsonl") {
  fs::create_directories(folder);
  testing::write_file(script_, R"({"rules":[]})");
  testing::write_file(log_, "");
  platform::ChildSpec spec{
      .program = "node",
      .args = {(source_dir() / "tests" / "e2e" / "model-stand-in.mjs").string(), "--script", script_.string(), "--log",
               log_.string(), "--lifetime", std::to_string(STAND_IN_LIFETIME.count()), "--max-requests",
               std::to_string(STAND_IN_MAX_REQUESTS)},
      .parent_death_signal = true};
  // Not a process of the home: what a scenario leaves running is looked for by it.
  spec.env_remove = {"QOR_HOME"};
  process_ = std::make_unique<testing::BackgroundProcess>(spec);
  // The script's first output line must be "port N"; up to 60 s are allowed for it.
  auto line = process_->read_line(60s);
  if (!line || !line->starts_with("port "))
    throw std::runtime_error("the model stand-in did not start: " + line.value_or("(no output)"));
  // Skips the five characters of "port ", so "port 41234" gives 41234; std::stoi throws if no
  // number follows.
  port_ = std::stoi(line->substr(5));
}

ModelStandIn::~ModelStandIn() {
  // A terminate gets 5 s to take effect before the process is killed.
  process_->send_terminate();
  if (!process_->wait(5s)) process_->send_kill();
}

void ModelStandIn::script(std::string_view text) const {
  // Renamed into place: a request read in the middle never sees half a script.
  const fs::path next = script_.string() + ".next";
  testing::write_file(next, text);
  // The .next file sits in the same folder as the script, which the rename needs in order to
  // replace it in one step.
  fs::rename(next, script_);
}

namespace {

// The requests of the log's lines, those to the model only.
std::vector<ModelRequest> requests_of(std::string_view log) {
  // Each line is parsed without exceptions, so blank or partial lines are skipped as non-objects
  // rather than failing the read.
  std::vector<ModelRequest> found;
  for (std::string_view line : pieces(log, '\n')) {
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("path", "") != "/v1/messages") continue;
    // entry is mutable, so operator[] on a missing key inserts null: a missing system or turn
    // reads as "", while missing messages or answer read as "null"; n and at default to 0.
    found.push_back(ModelRequest{entry.value("n", 0), entry.value("at", std::int64_t{0}), entry.value("path", ""),
                                 text_of(entry["system"]),
                                 text_of(entry["turn"]), entry["messages"].dump(), entry["answer"].dump()});
  }
  return found;
}

}  // namespace

// Reads the whole log on every call; new_requests reads only what has grown.
std::vector<ModelRequest> ModelStandIn::requests() const { return requests_of(testing::read_file(log_)); }

// offset is a byte position the caller keeps between calls and this method advances.
std::vector<ModelRequest> ModelStandIn::new_requests(std::size_t& offset) const {
  std::ifstream log(log_, std::ios::binary);
  log.seekg(static_cast<std::streamoff>(offset));
  const std::string grown{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  // A line the stand-in is still appending waits for the next read.
  const std::size_t whole = grown.rfind('\n');
  if (whole == std::string::npos) return {};
  // With offset 0 and a log of "A\nB", whole is 1 and offset becomes 2: only "A\n" is parsed, and
  // the next call starts at B.
  offset += whole + 1;
  return requests_of(std::string_view(grown).substr(0, whole + 1));
}

// Keeps requests whose turn text contains the given text anywhere.
std::vector<ModelRequest> ModelStandIn::requests_with(std::string_view text) const {
  std::vector<ModelRequest> found;
  for (ModelRequest& request : requests())
    if (request.turn.find(text) != std::string::npos) found.push_back(std::move(request));
  return found;
}

// Output that is not one JSON object gives nullopt; a missing is_error defaults to true, so such
// an answer counts as an error.
std::optional<ClaudeAnswer> parse_claude_answer(std::string_view out) {
  json value = json::parse(out, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return ClaudeAnswer{value.value("type", ""), value.value("subtype", ""), value.value("is_error", true),
                      value.value("result", ""), value.value("session_id", "")};
}

// Gives nullopt when the variable yields no value, which World's constructor turns into an error.
std::optional<fs::path> claude_program() {
  auto path = platform::get_env_nonempty(CLAUDE_PROGRAM_ENV);
  if (!path) return std::nullopt;
  return fs::path(*path);
}

// Order matters: the claude link and the project come first, the model next because env() needs
// its port, then the install and the two plugin commands.
World::World() : active_(home_.activate()) {
  auto program = claude_program();
  if (!program) throw std::runtime_error(std::string(CLAUDE_PROGRAM_ENV) + " is not set: run tests/e2e/run");
  const fs::path root = home_.root();
  bin_ = root / "bin";
  fs::create_directories(bin_);
  // create_symlink throws if the link already exists; env() puts bin_ first on PATH so the name
  // resolves here.
  fs::create_symlink(*program, bin_ / "claude");

  project_ = root / "work" / "ledger-tools";
  fs::create_directories(project_);
  testing::write_file(project_ / "README.md", "ledger tools\n");
  run_checked(home_, "git", {"init", "-q"}, project_);
  run_checked(home_, "git", {"add", "README.md"}, project_);
  run_checked(home_, "git", {"commit", "-q", "-m", "start"}, project_);

  // Created before any claude_in call, since env() dereferences model_ for its port.
  model_ = std::make_unique<ModelStandIn>(root / "model");

  // The plugin as a user installs it: the build installed into a prefix of
  // its own, whose marketplace folder Claude Code adds and installs from.
  // A plugin of a folder marketplace runs in place, from its version folder.
  prefix_ = root / "prefix";
  install_build(false);
  const fs::path marketplace = prefix_ / "share" / "kiv" / "marketplace";
  // The version folder holds the kiv program that kiv() runs.
  plugin_ = marketplace / "qor" / std::string(package_version());
  // The marketplace is added before the install that names the plugin from it; both run from the
  // home's root, not the project.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"plugin", "marketplace", "add", marketplace.string()},
        std::vector<std::string>{"plugin", "install", std::string(PLUGIN_ID)}}) {
    const RunResult done = claude_in(root, std::move(args));
    if (done.exit_code != 0) throw std::runtime_error("claude plugin failed: " + done.out + done.err);
  }
}

World::~World() {
  // Whatever a failed scenario left running goes with it.
  for (platform::Pid pid : processes()) (void)platform::signal_process(pid, platform::Signal::Kill);
}

fs::path World::config_dir() const { return home_.root() / "user" / ".claude"; }

// next_version picks the "next-version" component instead of "plugin" from the same build folder.
void World::install_build(bool next_version) const {
  // The build folder is the one the program under test was built in.
  // The plugin alone: the program's own copy in <prefix>/bin plays no part.
  const std::vector<std::string> args = {"--install", testing::kiv_binary().parent_path().string(), "--prefix",
                                         prefix_.string(), "--component", next_version ? "next-version" : "plugin"};
  // It strips a program of some 90 MB: slow on a busy machine.
  run_checked(home_, "cmake", args, home_.root(), 120s);
}

platform::EnvList World::env() const {
  platform::EnvList env = home_.env();
  // Falls back to "/usr/bin:/bin" when PATH is unset; bin_ always comes first.
  const std::string path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  env.insert(env.end(), {
                            {"PATH", bin_.string() + ":" + path},
                            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_->port())},
                            {"ANTHROPIC_API_KEY", "test-key"},
                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            {"DISABLE_TELEMETRY", "1"},
                            {"DISABLE_AUTOUPDATER", "1"},
                            {"DISABLE_ERROR_REPORTING", "1"},
                            {"CLAUDE_CODE_MAX_RETRIES", "0"},
                        });
  // Claude Code refuses to skip its permission prompts for root elsewhere.
  if (::geteuid() == 0) env.emplace_back("IS_SANDBOX", "1");
  return env;
}

// Runs in the project folder; claude_in lets a caller choose another.
RunResult World::claude(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  return claude_in(project_, std::move(args), timeout);
}

RunResult World::claude_in(const fs::path& cwd, std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  platform::ChildSpec spec = home_.spec(std::move(args), {.env = env(), .cwd = cwd, .timeout = timeout});
  spec.program = (bin_ / "claude").string();
  // The run result is converted by finished_run, labelled "claude".
  return testing::finished_run(platform::run_child(spec), "claude");
}

// Unlike claude(), no timeout is set: the caller owns the process and must end it.
std::unique_ptr<testing::BackgroundProcess> World::start_claude(std::vector<std::string> args) const {
  platform::ChildSpec spec = home_.spec(std::move(args), {.env = env(), .cwd = project_});
  spec.program = (bin_ / "claude").string();
  return std::make_unique<testing::BackgroundProcess>(spec);
}

// The new repository sits beside the project, with one commit holding a README whose text is the
// name.
fs::path World::make_repository(std::string_view name) const {
  const fs::path folder = project_.parent_path() / std::string(name);
  fs::create_directories(folder);
  testing::write_file(folder / "README.md", std::string(name) + "\n");
  run_checked(home_, "git", {"init", "-q"}, folder);
  run_checked(home_, "git", {"add", "README.md"}, folder);
  run_checked(home_, "git", {"commit", "-q", "-m", "start"}, folder);
  return folder;
}

// The script answers the prompt E2E_JOIN with a Bash call running a single listen (--once), and
// the turn that carries the tool's result with "joined".
RunResult World::join_as(std::string_view self, std::string_view session) const {
  const std::string command = "\"$KIV\" poll " + std::string(self) +
                              " listen --live --session-id \"$KIV_SESSION_ID\" --once --pulse-interval 1; echo joined";
  const json script = {
      {"rules",
       {{{"match", "E2E_JOIN"},
         {"tool_result", false},
         {"answer", {{"tool_use", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "join"}}}}}}}},
        {{"tool_result", true}, {"answer", {{"text", "joined"}}}}}}};
  model_->script(script.dump());
  return claude({"-p", "E2E_JOIN", "--session-id", std::string(session), "--allowedTools", "Bash"});
}

// Runs the plugin's own kiv with an optional stdin and a 60 s limit.
RunResult World::kiv(std::vector<std::string> args, std::optional<std::string> input) const {
  // The program the sessions run, as a user's commands do: a listener is
  // stopped only by the program it runs.
  platform::ChildSpec spec =
      home_.spec(std::move(args), {.stdin_data = std::move(input), .env = env(), .cwd = project_, .timeout = 60s});
  spec.program = (plugin_ / "kiv").string();
  return testing::finished_run(platform::run_child(spec), "kiv");
}

// Any failure yields an empty string, so a failed command and an empty output look alike.
std::string World::git(const fs::path& cwd, std::vector<std::string> args) const {
  auto result = run_in(home_, "git", std::move(args), cwd);
  return result && result->exit_code == 0 ? result->out : std::string();
}

// Each character other than a letter, digit or '-' becomes '-': "/tmp/a_b.c" becomes "-tmp-a-b-c".
fs::path World::transcript_in(const fs::path& cwd, std::string_view session_id) const {
  std::string folder = cwd.string();
  for (char& c : folder)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '-';
  return config_dir() / "projects" / folder / (std::string(session_id) + ".jsonl");
}

// Concatenates every file of the session's folder in directory order; a missing folder gives ""
// because errors go to ec.
std::string World::env_file_text(std::string_view session_id) const {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_dir() / "session-env" / std::string(session_id), ec))
    text += testing::read_file(entry.path());
  return text;
}

std::vector<platform::Pid> World::processes() const {
  // Must match a whole environment entry; ModelStandIn drops QOR_HOME, so it never matches.
  const std::string marker = "QOR_HOME=" + home_.home().string();
  std::vector<platform::Pid> found;
  for (platform::Pid pid : testing::listed_pids()) {
    // The test process itself is skipped, as it may carry the same variable.
    if (pid == platform::current_pid()) continue;
    const std::string environ = testing::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    for (std::string_view item : pieces(environ, '\0'))
      if (item == marker) {
        // A zombie is gone already; it waits only for its parent to read it.
        if (platform::process_exists(pid)) found.push_back(pid);
        // One match is enough; the rest of the environment is not scanned.
        break;
      }
  }
  return found;
}

// Each entry is the pid followed by its arguments, e.g. "4321 sh -c ..."; a process whose image
// cannot be read shows only its pid.
std::vector<std::string> World::leftovers() const {
  std::vector<std::string> found;
  for (platform::Pid pid : processes()) {
    std::string line = std::to_string(pid);
    if (auto image = platform::read_process_image(pid))
      for (const std::string& arg : image->args) line.append(" ").append(arg);
    found.push_back(std::move(line));
  }
  return found;
}

SelfSession::SelfSession(const World& world, std::string self, std::string session, bool resume)
    : world_(world), self_(std::move(self)) {
  // Bash's longest time limit: the listener ends first, at the scenario's end.
  const json listen = {{"command", "\"$KIV\" poll " + self_ + " listen --live --session-id \"$KIV_SESSION_ID\""},
                       {"description", "listen"},
                       {"timeout", 600000}};
  // The default answer "ok" covers any turn that matches neither rule.
  const json script = {
      {"rules",
       {{{"match", "E2E_JOIN"}, {"tool_result", false}, {"answer", {{"tool_use", {{"name", "Bash"}, {"input", listen}}}}}},
        {{"tool_result", true}, {"answer", {{"text", "listener ended"}}}}}},
      {"default", {{"text", "ok"}}}};
  world_.model().script(script.dump());
  // resume chooses between --resume and --session-id for the same session value.
  claude_ = world_.start_claude({"-p", "E2E_JOIN", resume ? "--resume" : "--session-id", session, "--allowedTools", "Bash"});
  const fs::path record = world_.home().home() / "kivery" / self_ / "info.json";
  const platform::Pid claude = claude_->pid();
  // joined_ is true only if, within 60 s, info.json names this claude as parent and both that pid
  // and claude are alive.
  joined_ = testing::wait_until(
      [&] {
        json info = json::parse(testing::read_file(record), nullptr, false);
        // The 0u default makes an absent parent_pid unequal to any running claude pid.
        if (!info.is_object() || info.value("parent_pid", 0u) != claude || !info["pid"].is_number_unsigned()) return false;
        return platform::process_exists(info["pid"].get<platform::Pid>()) && platform::process_exists(claude);
      },
      60s);
}

// end() failing means claude did not exit within 30 s, so it is killed.
SelfSession::~SelfSession() {
  if (!end()) claude_->send_kill();
}

// Once ended, later calls return at once; the stop's own result is ignored and only claude's exit
// counts.
bool SelfSession::end() {
  if (ended_) return true;
  (void)world_.kiv({"stop", self_});
  ended_ = claude_->wait(30s).has_value();
  return ended_;
}

StreamSession::StreamSession(const World& world, std::string session)
    : input_(world.home().root() / ("input-" + session)) {
  // The session reads a FIFO that this process holds open for reading and
  // writing: opening it never waits for the other end, and the session sees
  // its input end only when this process closes it.
  if (::mkfifo(input_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the session's input FIFO");
  input_fd_ = ::open(input_.c_str(), O_RDWR | O_CLOEXEC);
  if (input_fd_ < 0) throw std::runtime_error("cannot open the session's input FIFO");
  // In the shell, $0 is "sh" and $1 the FIFO path; after shift, exec runs claude with its stdin
  // read from the FIFO.
  platform::ChildSpec spec =
      world.home().spec({"-c", "input=$1; shift; exec \"$@\" < \"$input\"", "sh", input_.string(),
                         (world.home().root() / "bin" / "claude").string(), "-p", "--input-format", "stream-json",
                         "--output-format", "stream-json", "--verbose", "--session-id", std::move(session),
                         "--allowedTools", "Bash Monitor"},
                        {.env = world.env(), .cwd = world.project()});
  spec.program = "/bin/sh";
  claude_ = std::make_unique<testing::BackgroundProcess>(spec);
}

StreamSession::~StreamSession() {
  // Closing the only writer lets the session see the end of its input; it then gets 30 s to exit.
  if (input_fd_ >= 0) ::close(input_fd_);
  if (!claude_->wait(30s)) claude_->send_kill();
}

std::optional<std::string> StreamSession::say(std::string_view text, std::chrono::milliseconds timeout) {
  return say_until(text, std::nullopt, timeout);
}

std::optional<std::string> StreamSession::say(std::string_view text, std::string_view answer,
                                              std::chrono::milliseconds timeout) {
  return say_until(text, answer, timeout);
}

// Writes one user message line, then reads output until a result line arrives whose result equals
// answer, or any result when answer is absent.
std::optional<std::string> StreamSession::say_until(std::string_view text, std::optional<std::string_view> answer,
                                                    std::chrono::milliseconds timeout) {
  const json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  const std::string line = message.dump() + "\n";
  // A short or failed write gives nullopt before any output is read.
  if (::write(input_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto printed = claude_->read_line(left);
    if (!printed) return std::nullopt;
    json value = json::parse(*printed, nullptr, false);
    if (value.is_object() && value.value("type", "") == "result" && (!answer || value.value("result", "") == *answer))
      return *printed;
    // Lines that do not end the wait, including results with another answer, are kept in printed_.
    printed_.append(*printed).append("\n");
  }
}

// Increments the last dot-separated number: "1.4.9" gives "1.4.10"; with no dot, rfind's npos plus
// one is 0, so "7" gives "8".
std::string next_plugin_version() {
  const std::string current(package_version());
  const std::size_t dot = current.rfind('.');
  return current.substr(0, dot + 1) + std::to_string(std::stoul(current.substr(dot + 1)) + 1);
}

// Each row reads "from_id|body|delivered" in id order; a database that cannot be opened or queried
// gives no rows, and a step error ends the list early.
std::vector<std::string> spool_rows(const fs::path& perch) {
  std::vector<std::string> rows;
  auto db = sqlite::Database::open_read_only(perch / "spool.db");
  if (!db) return rows;
  auto statement = db->prepare("SELECT from_id, body, delivered FROM messages ORDER BY id");
  if (!statement) return rows;
  while (true) {
    auto step = statement->step();
    if (!step || !*step) break;
    rows.push_back(statement->column_text(0) + "|" + statement->column_text(1) + "|" +
                   std::to_string(statement->column_int64(2)));
  }
  return rows;
}

}  // namespace kiv::e2e
