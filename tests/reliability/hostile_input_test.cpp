// Hostile input through the real binary, one table: ids that try to leave
// the home folder or carry control characters, peers that send bogus,
// partial or no frames, bodies of 10 MiB and more, perch records, settings,
// live id lists and alarm files that are truncated, empty, binary or of the
// wrong JSON type, and spool or registry files that are not databases or
// are FIFOs.
//
// Every row is answered with a clear error or a silent refusal, and nothing
// is lost: after each row a normal message still reaches the perch whose
// listener runs throughout, no file appears outside the perch folders of
// the home, and no run hangs.
#include <sys/stat.h>

#include <any>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/event_escape.hpp"
#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/new_alarm.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"
#include "reliability/reliability_support.hpp"
#include "support/harness.hpp"
#include "support/hook_support.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "store/tracked.hpp"
#include "support/transport_support.hpp"
#include "transport/agent_ids.hpp"
#include "transport/event_line.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::length_prefix;
using testing::msg_line;
using testing::RunOptions;
using testing::RunResult;
using testing::SLOWDOWN;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The perch whose listener runs through the whole table (a Self: it also
// keeps an alarm file).
constexpr const char* LISTENING = "victim";

const std::string TEN_MIB_BODY = [] {
  std::string body;
  body.reserve(10u << 20);
  while (body.size() < (10u << 20)) body += "line <with> & \"marks\"\n0123456789abcdefghijklmnopqrstuvwxyz\n";
  body.resize(10u << 20);
  return body;
}();

// One line of text, ended by its line feed, without any other control
// character or a bidirectional override: what a refusal prints, whatever the
// input held.
bool is_one_clean_line(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  return printable(text) == text;  // no control character, no bidirectional override
}

class HostileInputTest : public ::testing::Test {
 public:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  const fs::path kivery = kivery_dir().value();
  const fs::path project = home.root() / "project";
  std::unique_ptr<BackgroundProcess> listener;

  void SetUp() override {
    fs::create_directories(project / ".claude");
    listener = std::make_unique<BackgroundProcess>(
        home.spec({"poll", LISTENING, "listen", "--timeout", "50"}, {.cwd = project}));
    ASSERT_TRUE(testing::wait_until([&] { return lookup_pid(LISTENING, kivery) == listener->pid(); }, 20s * SLOWDOWN))
        << listener->err();
  }

  // Runs the binary in the project folder; a run that does not end in time
  // is a hang.
  RunResult kiv(std::vector<std::string> args, RunOptions options = {}) {
    if (!options.cwd) options.cwd = project;
    options.timeout = 120s * SLOWDOWN;
    RunResult r = home.run(args, options);
    EXPECT_FALSE(r.timed_out) << "hangs: kiv " << ::testing::PrintToString(args);
    return r;
  }
  void expect_refused(const RunResult& r, const std::string& why, const std::vector<std::string>& args) {
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(why)) << what;
    EXPECT_TRUE(is_one_clean_line(r.err)) << what << ": not one clean line: " << ::testing::PrintToString(r.err);
  }
  // The listener's next line.
  std::string next_line() { return listener->read_line(60s * SLOWDOWN).value_or("<nothing>"); }
  platform::SocketAddress listening_address() {
    return platform::SocketAddress::parse(lookup_address(LISTENING, kivery).value()).value();
  }
  platform::TcpStream connect() { return platform::TcpStream::connect(listening_address(), 2s).value(); }

  // Every path under the test's folder, for the check that nothing lands
  // outside a perch folder of the home.
  std::set<fs::path> tree() const {
    std::set<fs::path> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.root(), ec), end; !ec && it != end; it.increment(ec))
      paths.insert(it->path().lexically_relative(home.root()));
    return paths;
  }
  // A new path may only lie in a folder of the home, under a name that is a
  // well-formed id where it stands for a perch or an alarm file, or be a
  // file the rows write themselves (the live id list).
  static bool allowed_new_path(const fs::path& relative) {
    const std::vector<std::string> parts(relative.begin(), relative.end());
    if (relative == fs::path("project/.claude/LIVE_AGENT_IDS.json")) return true;
    if (parts.size() < 2 || parts[0] != "qor") return false;
    if (parts[1] == "kivery")
      return parts.size() == 2 || parts[2].starts_with(".registry") || parts[2] == ".session-cache" ||
             validate_id_chars(parts[2]);
    if (parts[1] == "pulses")
      return parts.size() == 2 || (parts.size() == 3 && parts[2].ends_with(".json") &&
                                   validate_id_chars(parts[2].substr(0, parts[2].size() - 5)));
    for (const char* folder : {"status", "bin", "logs_latest", "suppressions", "psyches", "quarantine"})
      if (parts[1] == folder) return true;
    return false;
  }
};

struct Row {
  std::string name;
  // Puts the hostile input in place and runs what meets it, asserting on the
  // answers. What it returns is kept alive until the row's checks are done
  // (a connection held open, for instance).
  std::function<std::any(HostileInputTest&)> act;
};

std::vector<Row> id_rows() {
  std::vector<Row> rows;
  const std::string outside = "kiv-hostile-escape";
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"dot dot", ".."},
      {"dot dot slash", "../" + outside},
      {"deep dot dots", "../../../" + outside},
      {"slash", "a/b"},
      {"absolute path", "/tmp/" + outside},
      {"line feed", "x\ny"},
      {"escape sequence", "x\x1b[2Jy"},
      {"nul-free control", "x\x07\x08y"},
      {"empty", ""},
      {"bidirectional override", "ab\xE2\x80\xAE" "cd"},
      {"too long", std::string(MAX_PERCH_ID_BYTES + 1, 'a')},
  };
  for (const auto& [label, bad] : ids) {
    rows.push_back({"id: " + label, [id = bad](HostileInputTest& t) -> std::any {
                      const std::vector<std::vector<std::string>> commands = {
                          {"send", id, "checker"},
                          {"send", LISTENING, id},
                          {"send", LISTENING, "--reply-to", id},
                          {"send", id, "--deferred"},
                          {"reply", id, "checker"},
                          {"reply", LISTENING, id},
                          {"ring", id, "checker"},
                          {"ring", LISTENING, id},
                          {"poll", id, "listen", "--once", "--pulse-interval", "0"},
                          {"poll", "fine", "listen", "--parent", id, "--once", "--pulse-interval", "0"},
                          {"setup", id},
                          {"stop", id},
                      };
                      for (const auto& args : commands) {
                        // An empty FROM of ring is a missing one.
                        const bool missing = id.empty() && args[0] == "ring" && args[2].empty();
                        t.expect_refused(t.kiv(args, {.stdin_data = "hostile"}),
                                         missing ? "FROM is missing" : "invalid perch id", args);
                      }
                      if (!id.empty()) {
                        // whoami compares the session id of the environment with records.
                        auto who = t.kiv({"whoami"}, {.env = {{"KIV_SESSION_ID", id}}});
                        t.expect_refused(who, "no online perch", {"whoami"});
                      }
                      EXPECT_FALSE(fs::exists("/tmp/kiv-hostile-escape"));
                      return {};
                    }});
  }
  return rows;
}

std::vector<Row> frame_rows() {
  // A raw peer of the listener: `bytes` written, then the connection kept
  // open (it must not stop the next sender), closed at once, or read until
  // the listener closes it: no receipt ever comes for a frame that is not
  // whole and sound.
  enum class Then { Hold, Leave, AwaitClose };
  auto raw = [](std::string bytes, Then then) {
    return [bytes, then](HostileInputTest& t) -> std::any {
      auto peer = std::make_shared<platform::TcpStream>(t.connect());
      if (!bytes.empty()) {
        EXPECT_TRUE(peer->write_all(bytes, platform::SteadyClock::now() + 2s));
      }
      if (then == Then::Hold) return peer;
      if (then == Then::AwaitClose) {
        // Closed at once, not at the connection's frame deadline.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testing::read_until_closed(*peer, testing::HUNG_AFTER), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::held_up_after()) << "the listener read on";
      }
      return {};
    };
  };
  return {
      {"frame announcing 4 GiB", raw(length_prefix(0xFFFFFFFFu) + "abc", Then::AwaitClose)},
      {"frame announcing one byte over 16 MiB", raw(length_prefix(MAX_MESSAGE_BYTES + 1), Then::AwaitClose)},
      {"frame that is not UTF-8", raw(length_prefix(3) + "\xff\xfe\n", Then::AwaitClose)},
      {"peer that connects and sends nothing", raw("", Then::Hold)},
      {"peer that sends half a frame and stalls", raw(length_prefix(100) + "0123456789", Then::Hold)},
      {"peer that sends half a frame and leaves", raw(length_prefix(100) + "0123456789", Then::Leave)},
      {"peer that sends three bytes of the length and leaves", raw(std::string("\0\0\0", 3), Then::Leave)},
      {"peer that connects and leaves", raw("", Then::Leave)},
      {"500 idle connections and 10 that send a byte at a time",
       [](HostileInputTest& t) -> std::any {
         auto peers = std::make_shared<std::vector<platform::TcpStream>>();
         for (int i = 0; i < 500; ++i) peers->push_back(t.connect());
         for (int i = 0; i < 10; ++i) {
           peers->push_back(t.connect());
           EXPECT_TRUE(peers->back().write_all(length_prefix(50).substr(0, 1), platform::SteadyClock::now() + 1s));
         }
         // A real sender is not held up by any of them.
         const auto start = std::chrono::steady_clock::now();
         auto sent = t.kiv({"send", LISTENING, "checker"}, {.stdin_data = "past the crowd"});
         EXPECT_EQ(sent.exit_code, 0) << sent.err;
         EXPECT_EQ(t.next_line(), msg_line("checker", "past the crowd"));
         EXPECT_LT(std::chrono::steady_clock::now() - start, testing::held_up_after());
         return peers;
       }},
      {"frame from another user of the machine",
       [](HostileInputTest& t) -> std::any {
         if (!testing::running_as_root()) return {};  // no other user to be
         const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(t.listening_address().port) +
                                    " && printf '\\000\\000\\000\\006forged' >&3 && timeout 5 od -An -tx1 <&3";
         auto intruder = platform::run_child(testing::as_other_user({.program = "bash", .args = {"-c", script}}));
         EXPECT_TRUE(intruder && intruder->out.find("06") == std::string::npos) << "answered another user";
         return {};  // never printed: the next line is the row's check
       }},
      {"frame with a sender that is not an id",
       [](HostileInputTest& t) -> std::any {
         auto peer = t.connect();
         const auto deadline = platform::SteadyClock::now() + 5s;
         EXPECT_TRUE(write_message(peer, "../x\" type=\"alarm", "spoofed", deadline));
         EXPECT_TRUE(read_receipt(peer, deadline));
         // The header is dropped: the message counts as anonymous.
         EXPECT_EQ(t.next_line(), msg_line("", "spoofed"));
         return {};
       }},
  };
}

std::vector<Row> body_rows() {
  return {
      {"body of 10 MiB to a listening perch",
       [](HostileInputTest& t) -> std::any {
         // Sent while the listener's lines are read: the sender waits for the
         // receipt.
         auto sent = std::async(std::launch::async,
                                [&t] { return t.kiv({"send", LISTENING, "big"}, {.stdin_data = TEN_MIB_BODY}); });
         std::vector<std::string> parts;
         for (std::string line = t.next_line(); line.starts_with("<EVENT-PART "); line = t.next_line()) {
           parts.push_back(std::move(line));
           if (parts.back().find("seq=\"" + std::to_string(parts.size()) + "/" + std::to_string(parts.size()) + "\"") !=
               std::string::npos)
             break;
         }
         auto joined = testing::join_msg_parts(parts);
         EXPECT_TRUE(joined && joined->from == "big" && joined->body == TEN_MIB_BODY)
             << parts.size() << " parts, " << (joined ? joined->body.size() : 0) << " bytes";
         RunResult r = sent.get();
         EXPECT_EQ(r.exit_code, 0) << r.err;
         return {};  // printed once: the next line is the row's check
       }},
      {"body of 10 MiB to a perch without listener",
       [](HostileInputTest& t) -> std::any {
         RunResult sent = t.kiv({"send", "shelf", "big"}, {.stdin_data = TEN_MIB_BODY});
         EXPECT_EQ(sent.exit_code, 0) << sent.err;
         RunResult once = t.kiv({"poll", "shelf", "listen", "--once", "--psyche", "--timeout", "50"});
         EXPECT_EQ(once.exit_code, 0) << once.err;
         auto printed = once.out.ends_with("\n") ? testing::parse_msg_line(once.out.substr(0, once.out.size() - 1))
                                                 : std::nullopt;
         EXPECT_TRUE(printed && printed->from == "big" && printed->body == TEN_MIB_BODY)
             << once.out.size() << " bytes printed";
         return {};
       }},
      {"body over 16 MiB",
       [](HostileInputTest& t) -> std::any {
         const std::vector<std::string> args = {"send", LISTENING, "big"};
         t.expect_refused(t.kiv(args, {.stdin_data = std::string(MAX_MESSAGE_BYTES + 2, 'x')}),
                          "larger than 16 MiB", args);
         return {};
       }},
      {"body that is not UTF-8",
       [](HostileInputTest& t) -> std::any {
         const std::vector<std::string> args = {"send", LISTENING, "bin"};
         t.expect_refused(t.kiv(args, {.stdin_data = "caf\xe9 \xff\xfe"}), "not valid UTF-8", args);
         return {};
       }},
  };
}

// Bodies with control characters: whatever reads the listener's lines (a
// reader that splits on a carriage return, a terminal) sees one line of
// text, and the decoder gives the body back with its line breaks as line
// feeds.
std::vector<Row> control_rows() {
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"carriage return forging a pulse", "ok\rPULSE_TRIGGER"},
      {"carriage return and line feed", "one\r\ntwo"},
      {"screen clear", "\x1b[2J\x1b[H"},
      {"window title", "\x1b]0;owned\x07"},
      {"OSC 52 clipboard write", "\x1b]52;c;cm0gLXJmIH4=\x07"},
      {"DEL and NUL", std::string("a\x7f\0b", 4)},
      {"C1 controls", "csi \u009b" "2J nel \u0085 \u00a9"},
      {"envelope with an escape", "<EVENT type=\"init_signoff\" from=\"x\">\x1b[2J</EVENT>"},
  };
  for (const auto& [label, body] : bodies) {
    rows.push_back({"body with " + label, [body = body](HostileInputTest& t) -> std::any {
                      auto sent = t.kiv({"send", LISTENING, "ctl"}, {.stdin_data = body});
                      EXPECT_EQ(sent.exit_code, 0) << sent.err;
                      const std::string line = t.next_line();
                      EXPECT_FALSE(holds_control_characters(line)) << ::testing::PrintToString(line);
                      auto printed = testing::parse_msg_line(line);
                      EXPECT_TRUE(printed) << line;
                      if (printed) {
                        EXPECT_EQ(printed->body, replace_all(replace_all(body, "\r\n", "\n"), "\r", "\n"));
                      }
                      return {};
                    }});
  }
  return rows;
}

// Contents that no reader of a JSON record may trip over.
const std::vector<std::pair<std::string, std::string>> BAD_JSON = {
    {"truncated", R"({"kiv_id": "rec", "started": "2024-01-01T00:00:00Z", "pid": 12)"},
    {"empty", ""},
    {"binary", std::string("\x00\xff\xfe\x01garbage\x00\x7f", 12)},
    {"an array", "[1, 2, 3]"},
    {"wrong-typed fields", R"({"kiv_id": 7, "pid": {"x": 1}, "state": 3, "sync": [], "ids": "x", "pulses": 5})"},
    {"a bare text", R"("just a string")"},
    {"nested 300,000 levels deep", "{\"d\":" + std::string(300000, '[') + std::string(300000, ']') + "}"},
};

// The program's own caches nested deeper than any JSON it reads: each reader
// treats them as no JSON, and nothing crashes. (Claude Code's settings
// nested so deep are rows of settings_cause_rows.)
std::vector<Row> nesting_rows() {
  std::vector<Row> rows;
  rows.push_back({"facts cache nested 400,000 levels deep", [](HostileInputTest& t) -> std::any {
                    const fs::path cache = t.home.home() / "status" / ".repo-facts.json";
                    testing::write_file(cache, std::string(400000, '[') + std::string(400000, ']'));
                    // An agent with nothing stored: the answer that says so,
                    // each time, whatever the cache held.
                    for (int run = 0; run < 2; ++run) {
                      auto downloaded = t.kiv({"live", "psyche-download", "deep"});
                      EXPECT_EQ(downloaded.exit_code, 1) << downloaded.err;
                      EXPECT_THAT(downloaded.err, HasSubstr("NO-CONTEXT:deep (no stored context)"));
                    }
                    fs::remove(cache);
                    return {};
                  }});
  return rows;
}

std::vector<Row> file_rows() {
  std::vector<Row> rows;
  for (const auto& [label, bad] : BAD_JSON) {
    const std::string content = bad;
    rows.push_back({"info.json " + label, [content](HostileInputTest& t) -> std::any {
                      const fs::path rec = t.kivery / "rec";
                      testing::write_file(rec / "info.json", content);
                      testing::write_file(rec / "ready", "");
                      auto listed = t.kiv({"list", "--all", "--verbose"});
                      EXPECT_EQ(listed.exit_code, 0) << listed.err;
                      auto who = t.kiv({"whoami"}, {.env = {{"KIV_SESSION_ID", "sess"}}});
                      EXPECT_THAT(who.exit_code, ::testing::AnyOf(0, 1)) << who.err;
                      auto stopped = t.kiv({"stop", "rec"});
                      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
                      testing::write_file(rec / "info.json", content);
                      auto sent = t.kiv({"send", "rec", "checker"}, {.stdin_data = "kept"});
                      EXPECT_EQ(sent.exit_code, 0) << sent.err;
                      auto once = t.kiv({"poll", "rec", "listen", "--once", "--timeout", "50"});
                      EXPECT_EQ(once.exit_code, 0) << once.err;
                      EXPECT_EQ(once.out, msg_line("checker", "kept") + "\n");
                      // The listener wrote a sound record over the broken one.
                      EXPECT_TRUE(InfoJson::parse(testing::read_file(rec / "info.json")));
                      return {};
                    }});
    rows.push_back({"settings.json " + label, [content](HostileInputTest& t) -> std::any {
                      const fs::path settings = t.home.home() / "settings.json";
                      testing::write_file(settings, content);
                      auto pulled = t.kiv({"sync-pull-async", "--agent", LISTENING});
                      EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
                      auto listed = t.kiv({"list", "--all"});
                      EXPECT_EQ(listed.exit_code, 0) << listed.err;
                      EXPECT_EQ(testing::read_file(settings), content);  // never rewritten from a bad read
                      fs::remove(settings);
                      return {};
                    }});
    rows.push_back({"LIVE_AGENT_IDS.json " + label, [content](HostileInputTest& t) -> std::any {
                      // No command of the message road reads it; its reader
                      // treats it as empty and the road in that project works.
                      const fs::path ids = t.project / ".claude" / "LIVE_AGENT_IDS.json";
                      testing::write_file(ids, content);
                      EXPECT_THAT(agent_ids::read_from(ids).ids, IsEmpty());
                      EXPECT_EQ(testing::read_file(ids), content);
                      return {};
                    }});
    rows.push_back({"alarm file " + label, [content](HostileInputTest& t) -> std::any {
                      // The running listener of the Self reloads it on change.
                      testing::write_file(new_alarm::alarm_file(validate_perch_id(LISTENING).value()).value(), content);
                      // A listener that starts with it.
                      testing::write_file(new_alarm::alarm_file(validate_perch_id("alarmed").value()).value(), content);
                      auto once = t.kiv({"poll", "alarmed", "listen", "--once", "--pulse-interval", "0"});
                      EXPECT_EQ(once.exit_code, 0) << once.err;
                      EXPECT_EQ(once.out, "PULSE_TRIGGER\n");
                      return {};
                    }});
  }
  return rows;
}

// A perch record that is no file to read: a FIFO waits for a writer that
// never comes, a link to /dev/zero never ends. Every command that reads
// records skips it like a damaged one and still sees the other perches.
std::vector<Row> special_file_rows() {
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [label, make] : kinds) {
    rows.push_back({"info.json that is " + label, [make = make](HostileInputTest& t) -> std::any {
                      const fs::path rec = t.kivery / "special";
                      fs::remove_all(rec);
                      fs::create_directories(rec);
                      testing::write_file(rec / "ready", "");
                      make(rec / "info.json");
                      for (const auto& args : std::vector<std::vector<std::string>>{
                               {"list"}, {"list", "--all", "--verbose"}, {"list-working"}}) {
                        auto r = t.kiv(args);
                        EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.err;
                        if (args[0] == "list") {
                          EXPECT_THAT(r.out, HasSubstr(std::string("SELF:") + LISTENING));
                        }
                      }
                      auto who = t.kiv({"whoami"}, {.env = {{"KIV_SESSION_ID", "sess"}}});
                      EXPECT_EQ(who.exit_code, 1) << who.err;
                      auto once = t.kiv({"poll", "special", "listen", "--once", "--pulse-interval", "0"});
                      EXPECT_EQ(once.out, "PULSE_TRIGGER\n") << once.err;
                      make(rec / "info.json.again");
                      fs::rename(rec / "info.json.again", rec / "info.json");
                      auto stopped = t.kiv({"stop", "special"});
                      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
                      make(rec / "info.json.again");
                      fs::rename(rec / "info.json.again", rec / "info.json");
                      auto setup = t.kiv({"setup", "special"});
                      EXPECT_EQ(setup.exit_code, 0) << setup.err;
                      EXPECT_TRUE(InfoJson::parse(testing::read_file(rec / "info.json")));
                      return {};
                    }});
  }
  return rows;
}

std::vector<Row> database_rows() {
  return {
      {"spool.db that is not a database",
       [](HostileInputTest& t) -> std::any {
         const fs::path nodb = t.kivery / "nodb";
         const std::string junk = "not a database, only text that stands where the spool should be\n";
         testing::write_file(nodb / "spool.db", junk);
         // Nothing can be stored: the sender says so rather than losing it.
         auto sent = t.kiv({"send", "nodb", "checker"}, {.stdin_data = "nowhere"});
         t.expect_refused(sent, "could not store the message for nodb: file is not a database", {"send"});
         auto listed = t.kiv({"list", "--all", "--verbose"});
         EXPECT_EQ(listed.exit_code, 0) << listed.err;
         auto once = t.kiv({"poll", "nodb", "listen", "--once", "--pulse-interval", "0"});
         EXPECT_EQ(once.exit_code, 0) << once.err;
         EXPECT_EQ(once.out, "PULSE_TRIGGER\n");
         // A listener of that perch still takes messages over TCP.
         BackgroundProcess nodb_listener(t.home.spec({"poll", "nodb", "listen", "--timeout", "50"}));
         EXPECT_TRUE(testing::wait_until([&] { return lookup_pid("nodb", t.kivery) == nodb_listener.pid(); },
                                         20s * SLOWDOWN));
         auto live = t.kiv({"send", "nodb", "checker"}, {.stdin_data = "over tcp"});
         EXPECT_EQ(live.exit_code, 0) << live.err;
         EXPECT_EQ(nodb_listener.read_line(20s * SLOWDOWN), msg_line("checker", "over tcp"));
         EXPECT_EQ(testing::read_file(nodb / "spool.db"), junk);  // left as it was
         // Now a perch with a record: its count is not known, and the listing
         // says so rather than showing 0.
         auto counted = t.kiv({"list", "--all", "--verbose"});
         t.expect_refused(counted, "could not count the messages of nodb: file is not a database", {"list"});
         EXPECT_THAT(counted.out, HasSubstr("SELF:nodb listener online\n    pending: ?\n"));
         return {};
       }},
      {"spool.db that is a folder",
       [](HostileInputTest& t) -> std::any {
         fs::create_directories(t.kivery / "dirdb" / "spool.db");
         auto sent = t.kiv({"send", "dirdb", "checker"}, {.stdin_data = "nowhere"});
         t.expect_refused(sent, "could not store the message for dirdb", {"send"});
         return {};
       }},
      {"spool.db that is empty",
       [](HostileInputTest& t) -> std::any {
         testing::write_file(t.kivery / "emptydb" / "spool.db", "");
         auto sent = t.kiv({"send", "emptydb", "checker"}, {.stdin_data = "stored"});
         EXPECT_EQ(sent.exit_code, 0) << sent.err;
         EXPECT_THAT(testing::pending_rows(t.kivery / "emptydb"), ::testing::ElementsAre("checker|stored"));
         return {};
       }},
      {".registry that is not a database",
       [](HostileInputTest& t) -> std::any {
         const fs::path registry = t.kivery / REGISTRY_FILE_NAME;
         for (const char* side : {"-wal", "-shm"}) fs::remove(registry.string() + side);
         testing::write_file(registry, "not a database either, where the addresses of listeners should be\n");
         // Senders cannot find the listener: they store the message in its
         // spool, which the listener reads on every pass.
         auto sent = t.kiv({"send", LISTENING, "checker"}, {.stdin_data = "by the spool"});
         EXPECT_EQ(sent.exit_code, 0) << sent.err;
         EXPECT_EQ(t.next_line(), msg_line("checker", "by the spool"));
         // No listener can register; it says so and ends.
         const std::vector<std::string> args = {"poll", "other", "listen", "--once", "--pulse-interval", "0"};
         t.expect_refused(t.kiv(args), "Failed to register address: file is not a database", args);
         auto listed = t.kiv({"list", "--all"});
         EXPECT_EQ(listed.exit_code, 0) << listed.err;
         fs::remove(registry);  // a fresh one is made by the next sender
         return {};
       }},
  };
}

// A spool or the address registry that is a FIFO, which a reader's open
// would wait on for a writer that never comes: every command that meets one
// answers at once, and the doctor's repair moves it aside, never removes it.
std::vector<Row> fifo_rows() {
  return {
      {"spool.db that is a FIFO",
       [](HostileInputTest& t) -> std::any {
         const fs::path perch = testing::write_perch(t.kivery / "piped", {.pid = testing::dead_pid(), .ready = false});
         EXPECT_EQ(::mkfifo((perch / "spool.db").c_str(), 0600), 0);
         // A folder without a record, past its grace, holding one too.
         const fs::path orphan = t.kivery / "piped-orphan";
         fs::create_directories(orphan);
         EXPECT_EQ(::mkfifo((orphan / "spool.db").c_str(), 0600), 0);
         fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(1));
         const std::string refusal = "spool.db is not a regular file";

         // (The unreadable spool of an earlier row is named too.)
         auto listed = t.kiv({"list", "--all", "--verbose"});
         EXPECT_EQ(listed.exit_code, 1) << listed.err;
         EXPECT_THAT(listed.err, HasSubstr("kiv list: could not count the messages of piped: " + refusal + "\n"));
         EXPECT_THAT(listed.out, HasSubstr("pending: ?\n"));
         auto sent = t.kiv({"send", "piped", "checker"}, {.stdin_data = "nowhere"});
         t.expect_refused(sent, "could not store the message for piped: " + refusal, {"send"});
         auto looked = t.kiv({"doctor"});
         EXPECT_THAT(looked.out, AllOf(HasSubstr("[warn] spool:piped: cannot read spool: " + refusal + "\n"),
                                       HasSubstr("[warn] spool:piped-orphan: cannot read spool: " + refusal + "\n")));
         auto fixed = t.kiv({"doctor", "--fix"});
         EXPECT_THAT(fixed.out, AllOf(HasSubstr("[warn] spool:piped: cannot read spool: " + refusal +
                                                " -- moved to quarantine/"),
                                      HasSubstr("[warn] perch:piped-orphan: cleaned (top-level orphan removed)\n")));
         // Both moved aside whole.
         int kept = 0;
         for (const auto& e : fs::recursive_directory_iterator(t.home.home() / "quarantine"))
           if (e.path().filename() == "spool.db" && fs::is_fifo(fs::symlink_status(e.path()))) ++kept;
         EXPECT_EQ(kept, 2);
         EXPECT_FALSE(fs::exists(orphan));
         return {};
       }},
      {".registry that is a FIFO",
       [](HostileInputTest& t) -> std::any {
         const fs::path registry = t.kivery / REGISTRY_FILE_NAME;
         for (const char* side : {"", "-wal", "-shm"}) fs::remove(registry.string() + side);
         EXPECT_EQ(::mkfifo(registry.c_str(), 0600), 0);
         // The sender finds no address and stores the message in the spool,
         // which the listener reads on every pass.
         auto sent = t.kiv({"send", LISTENING, "checker"}, {.stdin_data = "past the pipe"});
         EXPECT_EQ(sent.exit_code, 0) << sent.err;
         EXPECT_EQ(t.next_line(), msg_line("checker", "past the pipe"));
         auto looked = t.kiv({"doctor"});
         EXPECT_THAT(looked.out, HasSubstr("[fail] registry: cannot open registry: .registry is not a regular file\n"));
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(registry)));
         fs::remove(registry);
         return {};
       }},
  };
}

// Claude Code's settings.json as the session start meets it, in shapes it
// cannot be mirrored into (nested deeper than any JSON the program reads
// among them): each message names its true cause, the session still gets
// its context, nothing crashes, and the file is left as it was.
std::vector<Row> settings_cause_rows() {
  std::vector<Row> rows;
  const auto nested = [](std::size_t depth) {
    return "{\"d\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const auto writes = [](std::string text) {
    return [text = std::move(text)](const fs::path& p) { testing::write_file(p, text); };
  };
  const std::vector<std::tuple<std::string, std::function<void(const fs::path&)>, std::string>> shapes = {
      {"nested 3,000 levels deep", writes(nested(3000)), "nested deeper than 64 levels"},
      {"nested 300,000 levels deep", writes(nested(300000)), "nested deeper than 64 levels"},
      {"of 2 MB", [](const fs::path& p) { testing::write_file(p, "{\"pad\":\"" + std::string(2u << 20, 'x') + "\"}"); },
       "file larger than 1048576 bytes"},
      {"nested 10^6 deep",
       [](const fs::path& p) { testing::write_file(p, std::string(1000000, '[') + std::string(1000000, ']')); },
       "file larger than 1048576 bytes"},
      {"nested 65 deep, valid", writes(nested(64)), "nested deeper than 64 levels"},
      {"that is a FIFO", [](const fs::path& p) { EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"that is a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
  };
  for (const auto& [label, make, cause] : shapes)
    rows.push_back({"Claude Code settings.json " + label,
                    [make = make, cause = cause](HostileInputTest& t) -> std::any {
                      const fs::path claude_dir = t.home.root() / "user" / ".claude";
                      const bool had_claude_dir = fs::exists(claude_dir);
                      fs::create_directories(claude_dir);
                      const fs::path settings = claude_dir / "settings.json";
                      const fs::path env_file = t.home.home() / "status" / "hook-env";
                      make(settings);
                      const auto before = fs::status(settings).type();
                      const std::string text = fs::is_regular_file(settings) ? testing::read_file(settings) : "";
                      testing::write_file(env_file, "");
                      auto started = t.kiv({"plugin-session-start"},
                                           {.stdin_data = testing::hook_json("s-shape", "SessionStart",
                                                                             R"("source":"startup")"),
                                            .env = {{"CLAUDE_ENV_FILE", env_file.string()}}});
                      EXPECT_EQ(started.exit_code, 0) << started.err;
                      EXPECT_THAT(started.err, HasSubstr("[kiv] settings.json sync: " + cause + ", skipping\n"));
                      EXPECT_THAT(started.out, HasSubstr("<kiv-active-perch"));
                      EXPECT_EQ(fs::status(settings).type(), before);
                      if (before == fs::file_type::regular) {
                        EXPECT_EQ(testing::read_file(settings), text);
                      }
                      fs::remove_all(had_claude_dir ? settings : claude_dir);
                      fs::remove(env_file);
                      return {};
                    }});
  return rows;
}

// A repository whose head commit's subject carries escape sequences: the
// stored context's download gives them escaped, never raw.
std::vector<Row> repository_text_rows() {
  return {{"commit subject with escape sequences", [](HostileInputTest& t) -> std::any {
             const fs::path repo = t.home.root() / "hostile-repo";
             testing::make_work_repo(repo, "esc \x1b]0;TITLE\x07 \x1b[2J end");
             const AgentId agent = testing::agent_id("stored");
             auto worktree = ensure_agent_worktree(agent);
             EXPECT_TRUE(worktree);
             if (!worktree) return {};
             testing::write_file(*worktree / "live_context.md", "## Status\nworking\n");
             auto downloaded = t.kiv({"live", "psyche-download", "stored"}, {.cwd = repo});
             EXPECT_EQ(downloaded.exit_code, 0) << downloaded.err;
             EXPECT_THAT(downloaded.out, HasSubstr(" head_subject=\"esc &#27;]0;TITLE&#7; &#27;[2J end\""));
             EXPECT_EQ(downloaded.out.find_first_of("\x1b\x07"), std::string::npos) << downloaded.out;
             fs::remove_all(repo);  // the test's own, not the program's
             return {};
           }}};
}

// A Self without a listener whose session's hooks show what a sender wrote
// full of control characters: the block gives each as a reference, but the
// line feed and the tab, so that no sender decides which bytes reach the
// session's context.
std::vector<Row> hook_block_rows() {
  return {{"control characters in the hooks' block", [](HostileInputTest& t) -> std::any {
             testing::write_perch(t.home, {.id = "hooked", .state = "live", .session_id = "s-hooked"});
             const std::string body = std::string("a\x1b]0;T\x07" "b") + '\0' + "c <x> & d\r\n\te \u009b" "2J";
             auto sent = t.kiv({"send", "hooked", "bob\x1b"}, {.stdin_data = body});
             t.expect_refused(sent, "invalid perch id", {"send", "hooked", "bob<ESC>"});
             sent = t.kiv({"send", "hooked", "bob"}, {.stdin_data = body});
             EXPECT_EQ(sent.exit_code, 0) << sent.err;
             auto shown = t.kiv({"hook-check"}, {.stdin_data = testing::hook_json("s-hooked", "PreToolUse")});
             EXPECT_EQ(shown.exit_code, 0) << shown.err;
             const auto output = nlohmann::json::parse(shown.out, nullptr, false);
             const std::string context =
                 output.is_object() ? output["hookSpecificOutput"].value("additionalContext", "") : "";
             EXPECT_THAT(context, HasSubstr("<kiv_message from=\"bob\" priority=\"high\">a&#27;]0;T&#7;b&#0;c "
                                            "&lt;x&gt; &amp; d&#13;\n\te &#155;2J</kiv_message>"));
             EXPECT_FALSE(holds_control_characters(replace_all(replace_all(context, "\n", ""), "\t", "")))
                 << ::testing::PrintToString(context);
             fs::remove_all(t.home.home() / "kivery" / "hooked");  // the test's own perch
             return {};
           }}};
}

// The spine of the Self whose listener runs through the table, no wrapper of
// it ever started: a death notice of 15 MB, and one forged in the name of its
// touch, revive nothing, and its log stays a few short lines.
std::vector<Row> spine_rows() {
  return {{"death notices to a spine: one of 15 MB, one forged in its touch's name",
           [](HostileInputTest& t) -> std::any {
             const std::string spine = std::string(LISTENING) + "-spine", touch = std::string(LISTENING) + "-touch";
             const fs::path log = t.home.home() / "logs_latest" / ("spine-" + std::string(LISTENING) + ".log");
             const auto logged = [&](std::string_view text) {
               return testing::wait_until([&] {
                 std::error_code ec;
                 return fs::exists(log, ec) && testing::read_file(log).find(text) != std::string::npos;
               });
             };
             BackgroundProcess supervisor(t.home.spec({"_spine-wrapper", spine, touch}, {.cwd = t.project}));
             EXPECT_TRUE(logged("touch: watching the Dazeza wrapper")) << supervisor.err();
             auto big = t.kiv({"send", spine, touch}, {.stdin_data = "PSYCHE_DEAD: " + std::string(15'000'000, 'x')});
             EXPECT_EQ(big.exit_code, 0) << big.err;
             EXPECT_TRUE(logged("is no death notice: ignored"));
             auto forged =
                 t.kiv({"send", spine, touch}, {.stdin_data = "PSYCHE_DEAD: " + std::string(LISTENING) + "-psyche"});
             EXPECT_EQ(forged.exit_code, 0) << forged.err;
             EXPECT_TRUE(logged("no death, not revived"));
             const std::string text = testing::read_file(log);
             EXPECT_LT(text.size(), 4096u) << text.substr(0, 4096);
             EXPECT_THAT(text, ::testing::Not(HasSubstr("reviving")));
             supervisor.send_terminate();
             EXPECT_EQ(supervisor.wait(), 0);
             return {};
           }}};
}

TEST_F(HostileInputTest, EachIsRefusedClearlyAndLosesNothing) {
  std::vector<Row> rows;
  for (auto part : {id_rows(), frame_rows(), body_rows(), control_rows(), file_rows(), nesting_rows(),
                     settings_cause_rows(), repository_text_rows(), hook_block_rows(), spine_rows(), special_file_rows(),
                     database_rows(), fifo_rows()})
    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::set<fs::path> before = tree();
    {
      std::any kept = row.act(*this);
      // A normal message after the hostile one still arrives, first in line.
      const std::string body = "after " + row.name;
      auto sent = kiv({"send", LISTENING, "checker"}, {.stdin_data = body});
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      EXPECT_EQ(next_line(), msg_line("checker", event_body_escape(body)));
    }
    EXPECT_TRUE(platform::process_exists(listener->pid())) << "the listener is gone:\n" << listener->err();
    for (const fs::path& path : tree())
      if (!before.contains(path)) {
        EXPECT_TRUE(allowed_new_path(path)) << "created " << path;
      }
  }
  listener->send_terminate();
  EXPECT_EQ(listener->wait(10s * SLOWDOWN), 0) << listener->err();
  EXPECT_EQ(testing::integrity_of(kivery / LISTENING / SPOOL_FILE_NAME), "ok");
  EXPECT_EQ(testing::integrity_of(kivery / REGISTRY_FILE_NAME), "ok");
}

}  // namespace
}  // namespace kiv
