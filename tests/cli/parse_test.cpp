// Command lines parse into the right records: every line that the program's
// own parts compose or print, and the edge cases of options, defaults,
// aliases and trailing words.

#include "cli/parse.hpp"

#include <gmock/gmock.h>
#include <sstream>

namespace kiv::cli {

// Failure messages show the records as the program renders them.
void PrintTo(const Commands& command, std::ostream* os) { *os << describe(command); }
// Both overloads sit in kiv::cli itself rather than in the unnamed namespace, so googletest's
// argument-dependent lookup finds them for Commands and Cli and prints describe() text instead of
// raw bytes.
void PrintTo(const Cli& cli, std::ostream* os) { *os << describe(cli); }

namespace {

using ::testing::HasSubstr;
using Kind = ParseStop::Kind;

// Builds the argument vector the parser sees: "kiv" as the program word, then the line split on
// whitespace, e.g. "poll ada --timeout=25" gives {"kiv", "poll", "ada", "--timeout=25"}. An empty
// line gives just {"kiv"}. Quotes are not honoured, so no test word can hold a blank.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words{"kiv"};
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Wraps any top-level record in the Commands variant, so the rows below can name a record type and
// its fields and nothing else.
template <class Record>
Commands top(Record record) {
  return Commands{.value = std::move(record)};
}

// Live records nest twice: the record goes into the LiveCommands variant, and that goes into the
// command field of Commands::Live.
template <class Record>
Commands live(Record record) {
  return Commands{.value = Commands::Live{.command = LiveCommands{.value = std::move(record)}}};
}

// One expectation: a command line without the program word, and the exact record it must parse
// into.
struct Row {
  std::string line;
  Commands expected;
};

// Checks the rows in order. ASSERT_TRUE returns from this helper, so the first line that fails to
// parse skips every later row of the same call. The parsed command is optional, so it is compared
// against std::optional(expected); a parse that leaves it empty fails the comparison rather than
// being dereferenced.
void expect_parses(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto cli = parse_command_line(words_of(row.line));
    ASSERT_TRUE(cli.ok()) << row.line << "\n" << cli.error().text;
    EXPECT_EQ(cli->command, std::optional(row.expected)) << row.line;
  }
}

using Poll = Commands::Poll;

// Defaults appear whenever a flag is missing: mode "listen" and timeout 500, with pulse_interval
// left unset. An explicit 0 is kept as 0 and is distinct from unset, as the "--timeout 0
// --pulse-interval 0" row shows. Options may come before or between positionals, take "=value"
// too, and the timeout accepts UINT64_MAX.
TEST(ParseTest, PollLines) {
  expect_parses({
      {"poll ada", top(Poll{.id = "ada", .mode = "listen", .timeout = 500})},
      // The Dazeza wrapper's inner listener, with and without a pulse period.
      {"poll ada-psyche listen --psyche --parent ada --pulse-interval 900 --once",
       top(Poll{.id = "ada-psyche", .mode = "listen", .psyche = true, .timeout = 500,
                .pulse_interval = 900, .parent = "ada", .once = true})},
      {"poll ada-psyche listen --psyche --parent ada --once",
       top(Poll{.id = "ada-psyche", .mode = "listen", .psyche = true, .timeout = 500,
                .parent = "ada", .once = true})},
      // Successors after a program-file handoff.
      {"poll ada-psyche listen --psyche",
       top(Poll{.id = "ada-psyche", .mode = "listen", .psyche = true, .timeout = 500})},
      {"poll ada listen --live",
       top(Poll{.id = "ada", .mode = "listen", .live = true, .timeout = 500})},
      {"poll ada listen", top(Poll{.id = "ada", .mode = "listen", .timeout = 500})},
      // The hook texts' stream line and its one-shot fallback.
      {"poll ada listen --live --once",
       top(Poll{.id = "ada", .mode = "listen", .live = true, .timeout = 500, .once = true})},
      // Options anywhere, numbers at their edges.
      {"poll --timeout 18446744073709551615 --setup ada capsule --session-id u-1",
       top(Poll{.id = "ada", .mode = "capsule", .setup = true, .timeout = UINT64_MAX,
                .session_id = "u-1"})},
      {"poll ada --timeout 0 --pulse-interval 0",
       top(Poll{.id = "ada", .mode = "listen", .timeout = 0, .pulse_interval = 0})},
      {"poll ada --timeout=25 --parent=bob",
       top(Poll{.id = "ada", .mode = "listen", .timeout = 25, .parent = "bob"})},
  });
}

// Aliases parse into the same record, "deliver" as Send and "ask" as Ring. In "send --reply-to
// carol ada", carol is taken as the option's value, so the only positional, ada, lands in target
// and from stays empty. Trailing flags of list combine freely.
TEST(ParseTest, MessageAndListingLines) {
  using Send = Commands::Send;
  using List = Commands::List;
  expect_parses({
      {"setup ada", top(Commands::Setup{.id = "ada", .mode = "listen"})},
      {"setup ada capsule", top(Commands::Setup{.id = "ada", .mode = "capsule"})},
      {"send bob ada", top(Send{.target = "bob", .from = "ada"})},
      {"send bob", top(Send{.target = "bob"})},
      {"deliver bob", top(Send{.target = "bob"})},
      {"deliver bob ada --deferred", top(Send{.target = "bob", .from = "ada", .deferred = true})},
      // "$KIV send --reply-to <sender> {}": the perch's own id in the target place.
      {"send --reply-to carol ada", top(Send{.target = "ada", .reply_to = "carol"})},
      {"ring bob ada", top(Commands::Ring{.target = "bob", .from = "ada"})},
      {"ask bob ada", top(Commands::Ring{.target = "bob", .from = "ada"})},
      {"ask bob", top(Commands::Ring{.target = "bob"})},
      {"list", top(List{})},
      {"list --verbose", top(List{.verbose = true})},
      {"list --all --verbose", top(List{.all = true, .verbose = true})},
      {"list --offline", top(List{.offline = true})},
      {"list --here --offline", top(List{.offline = true, .here = true})},
      {"whoami", top(Commands::Whoami{})},
      {"stop", top(Commands::Stop{})},
      {"stop ada --all", top(Commands::Stop{.id = "ada", .all = true})},
      {"cleanup-session", top(Commands::CleanupSession{})},
      {"cleanup-session 5f0e", top(Commands::CleanupSession{.session_id = "5f0e"})},
      {"gsd-setup", top(Commands::GsdSetup{})},
      {"reboot", top(Commands::Reboot{})},
      {"reboot ada", top(Commands::Reboot{.id = "ada"})},
      {"list-working", top(Commands::ListWorking{})},
      {"list-working ada", top(Commands::ListWorking{.self_id = "ada"})},
      {"doctor", top(Commands::Doctor{})},
      {"doctor --fix", top(Commands::Doctor{.fix = true})},
  });
}

// Optional positionals stay text: "signoff ada yes" stores the word "yes" in has_psyche without
// turning it into a boolean. sync-pull-async takes its two named options in either order.
TEST(ParseTest, HiddenAndHookCommands) {
  expect_parses({
      {"signoff ada", top(Commands::Signoff{.id = "ada"})},
      {"signoff ada yes", top(Commands::Signoff{.id = "ada", .has_psyche = "yes"})},
      {"stash ada", top(Commands::Stash{.id = "ada"})},
      {"reply carol", top(Commands::Reply{.sender = "carol"})},
      {"reply carol ada", top(Commands::Reply{.sender = "carol", .my_id = "ada"})},
      {"session-resume", top(Commands::SessionResume{})},
      {"plugin-session-start", top(Commands::PluginSessionStart{})},
      {"sync-pull-async --agent ada", top(Commands::SyncPullAsync{.agent = "ada"})},
      {"sync-pull-async --project kiv --agent ada",
       top(Commands::SyncPullAsync{.agent = "ada", .project = "kiv"})},
      {"psyche-sync-setup", top(Commands::PsycheSyncSetup{})},
      {"psyche-sync-setup --disable", top(Commands::PsycheSyncSetup{.disable = true})},
      {"version-remind 1.10.9", top(Commands::VersionRemind{.old = "1.10.9"})},
      {"hook-subagent-start", top(Commands::HookSubagentStart{})},
      {"hook-subagent-stop", top(Commands::HookSubagentStop{})},
      {"hook-check", top(Commands::HookCheck{})},
      {"hook-idle", top(Commands::HookIdle{})},
      {"hook-prompt", top(Commands::HookPrompt{})},
      {"_spine-wrapper ada-spine ada-touch",
       top(Commands::SpineWrapper{.spine_id = "ada-spine", .touch_id = "ada-touch"})},
      {"_touch-wrapper ada-spine ada-touch",
       top(Commands::TouchWrapper{.spine_id = "ada-spine", .touch_id = "ada-touch"})},
  });
}

// The wrapper entry points take every value by position. Period accepts the full 64-bit range and
// gen accepts 4294967295. When the fifth word is absent, pulse_psyche becomes the text "0", so
// "0", "1" and "yes" all pass through as written. The flags of _echo-commune parse the same before
// or after its three positionals.
TEST(ParseTest, WrapperEntryPoints) {
  using Wrapper = Commands::PsycheWrapper;
  using Echo = Commands::EchoCommune;
  expect_parses({
      {"_psyche-wrapper ada 900 3 ada-s",
       top(Wrapper{.self_id = "ada", .period = 900, .gen = 3, .session_name = "ada-s",
                   .pulse_psyche = "0"})},
      {"_psyche-wrapper ada 0 4294967295 ada-s 1",
       top(Wrapper{.self_id = "ada", .period = 0, .gen = 4294967295u, .session_name = "ada-s",
                   .pulse_psyche = "1"})},
      {"_psyche-wrapper ada 18446744073709551615 0 s yes",
       top(Wrapper{.self_id = "ada", .period = UINT64_MAX, .gen = 0, .session_name = "s",
                   .pulse_psyche = "yes"})},
      {"_echo-commune u-1 ada ada-psyche",
       top(Echo{.session_uuid = "u-1", .self_id = "ada", .psyche_id = "ada-psyche"})},
      // The fire when the Self is gone.
      {"_echo-commune --force u-1 ada ada-psyche",
       top(Echo{.force = true, .session_uuid = "u-1", .self_id = "ada",
                .psyche_id = "ada-psyche"})},
      {"_echo-commune --force --forward-to-self --source clear u-1 ada ada-psyche",
       top(Echo{.force = true, .forward_to_self = true, .source = "clear",
                .session_uuid = "u-1", .self_id = "ada", .psyche_id = "ada-psyche"})},
      {"_echo-commune --source compact u-1 ada ada-psyche",
       top(Echo{.source = "compact", .session_uuid = "u-1", .self_id = "ada",
                .psyche_id = "ada-psyche"})},
      {"_echo-commune u-1 ada ada-psyche --force --forward-to-self --source clear",
       top(Echo{.force = true, .forward_to_self = true, .source = "clear",
                .session_uuid = "u-1", .self_id = "ada", .psyche_id = "ada-psyche"})},
  });
}

// new-alarm takes options only up to its first message word. From there every word, dashes
// included, is message. So in "ada +1h hi --" the closing "--" is a message word, while in "ada --
// +1h -5 minutes" the leading "--" ends the options, making "+1h" the time spec and "-5" and
// "minutes" the message.
TEST(ParseTest, NewAlarmTrailingWords) {
  using Alarm = Commands::NewAlarm;
  expect_parses({
      {"new-alarm ada +30m --message-file /tmp/m.txt",
       top(Alarm{.self_id = "ada", .time_spec = "+30m", .message_file = "/tmp/m.txt"})},
      {"new-alarm ada +1h reminder body",
       top(Alarm{.self_id = "ada", .time_spec = "+1h", .message = {"reminder", "body"}})},
      // "$KIV new-alarm {} <time> -- <message>"
      {"new-alarm ada 14:30 -- --message-file stays a word",
       top(Alarm{.self_id = "ada", .time_spec = "14:30",
                 .message = {"--message-file", "stays", "a", "word"}})},
      // From the first message word on, every word is message, dashes included.
      {"new-alarm ada +1h check -v --message-file x",
       top(Alarm{.self_id = "ada", .time_spec = "+1h",
                 .message = {"check", "-v", "--message-file", "x"}})},
      {"new-alarm --message-file f ada +1h hi",
       top(Alarm{.self_id = "ada", .time_spec = "+1h", .message_file = "f", .message = {"hi"}})},
      {"new-alarm ada --message-file=f +1h hi --",
       top(Alarm{.self_id = "ada", .time_spec = "+1h", .message_file = "f",
                 .message = {"hi", "--"}})},
      {"new-alarm ada -- +1h -5 minutes",
       top(Alarm{.self_id = "ada", .time_spec = "+1h", .message = {"-5", "minutes"}})},
  });
}

// Every live subcommand lands in its own LiveCommands record. signoff's message takes the forms -m
// bye, --message bye and -mbye, and -mbye may come before the id. amend-signoff keeps "-two" as a
// message word, since its trailing words take dashes as text.
TEST(ParseTest, LiveLines) {
  using L = LiveCommands;
  expect_parses({
      {"live start ada", live(L::Start{.id = "ada"})},
      {"live start ada --period 600 --pulse-psyche",
       live(L::Start{.id = "ada", .period = 600, .pulse_psyche = true})},
      {"live stop", live(L::Stop{})},
      {"live stop ada --all", live(L::Stop{.id = "ada", .all = true})},
      {"live list", live(L::List{})},
      {"live list --verbose", live(L::List{.verbose = true})},
      {"live list --offline --here", live(L::List{.offline = true, .here = true})},
      {"live commune", live(L::Commune{})},
      {"live commune ada", live(L::Commune{.self_id = "ada"})},
      {"live pulse-wait 18446744073709551615", live(L::PulseWait{.seconds = UINT64_MAX})},
      {"live list-psyches", live(L::ListPsyches{})},
      {"live psyche-download ada", live(L::PsycheDownload{.self_id = "ada"})},
      {"live clear-psyche", live(L::ClearPsyche{})},
      {"live suppress-drift ada kiv", live(L::SuppressDrift{.self_id = "ada", .project = "kiv"})},
      // "$LIVE revive {}"
      {"live revive ada", live(L::Revive{.id = "ada"})},
      {"live revive ada --period 0", live(L::Revive{.id = "ada", .period = 0})},
      {"live boot-spine ada", live(L::BootSpine{.id = "ada"})},
      {"live signoff ada -m bye", live(L::Signoff{.id = "ada", .message = "bye"})},
      {"live signoff ada --message bye", live(L::Signoff{.id = "ada", .message = "bye"})},
      {"live signoff -mbye ada", live(L::Signoff{.id = "ada", .message = "bye"})},
      {"live signoff ada yes", live(L::Signoff{.id = "ada", .has_psyche = "yes"})},
      {"live amend-signoff ada", live(L::AmendSignoff{.self_id = "ada"})},
      {"live amend-signoff ada one -two three",
       live(L::AmendSignoff{.self_id = "ada", .message = {"one", "-two", "three"}})},
      {"live fork ada bea", live(L::Fork{.src = "ada", .new_id = "bea"})},
      {"live fork ada bea --period 120", live(L::Fork{.src = "ada", .new_id = "bea", .period = 120})},
      {"live fork --pulse-psyche ada bea",
       live(L::Fork{.src = "ada", .new_id = "bea", .pulse_psyche = true})},
      {"live pick-spec", live(L::PickSpec{})},
      {"live pick-spec --resolve ada", live(L::PickSpec{.resolve = "ada"})},
  });
}

// A positional that happens to be a command name stays a positional.
TEST(ParseTest, CommandNamesAsValues) {
  expect_parses({
      {"send list poll", top(Commands::Send{.target = "list", .from = "poll"})},
      {"live stop start", live(LiveCommands::Stop{.id = "start"})},
      {"setup live send", top(Commands::Setup{.id = "live", .mode = "send"})},
  });
}

// A stop row gives the line, the kind the parser must report, and only the first line of the text
// it returns, so the rest of each help page may change without touching this table.
TEST(ParseTest, HelpVersionAndMissingCommandAreValues) {
  struct StopRow {
    std::string line;
    Kind kind;
    std::string first_line;
  };
  const StopRow rows[] = {
      {"", Kind::MissingCommand, "Darozuv kiv messaging for Claude Code"},
      {"live", Kind::MissingCommand, "Live agent subcommands"},
      {"--help", Kind::HelpRequested, "Darozuv kiv messaging for Claude Code"},
      {"-h", Kind::HelpRequested, "Darozuv kiv messaging for Claude Code"},
      {"help", Kind::HelpRequested, "Darozuv kiv messaging for Claude Code"},
      {"send --help", Kind::HelpRequested, "Send a message to a target perch (fire-and-forget)"},
      {"help send", Kind::HelpRequested, "Send a message to a target perch (fire-and-forget)"},
      {"help deliver", Kind::HelpRequested, "Send a message to a target perch (fire-and-forget)"},
      {"deliver -h", Kind::HelpRequested, "Send a message to a target perch (fire-and-forget)"},
      {"live --help", Kind::HelpRequested, "Live agent subcommands"},
      {"help live", Kind::HelpRequested, "Live agent subcommands"},
      {"help live pulse-wait", Kind::HelpRequested, "Wait for a pulse"},
      {"live pulse-wait -h", Kind::HelpRequested, "Wait for a pulse"},
      {"--version", Kind::VersionRequested, "kiv 1.11.24"},
      {"-V", Kind::VersionRequested, "kiv 1.11.24"},
      {"help nosuch", Kind::UsageError, "the subcommand 'nosuch' wasn't recognized"},
  };
  // Help, version, a missing command and a failed help lookup all come back as error values, never
  // as records. The empty line and a bare "live" both print the matching help page but count as
  // MissingCommand.
  for (const StopRow& row : rows) {
    auto result = parse_command_line(words_of(row.line));
    ASSERT_FALSE(result.ok()) << row.line;
    EXPECT_EQ(result.error().kind, row.kind) << row.line;
    const std::string& text = result.error().text;
    // The text is cut at its first newline; if it had none, npos would keep the whole text and the
    // comparison would still hold.
    EXPECT_EQ(text.substr(0, text.find('\n')), row.first_line) << row.line;
    // Each stop text must end in a newline, so a caller can print it as it stands.
    EXPECT_EQ(text.back(), '\n') << row.line;
  }
  // Only `live` and `help` name no usable command; nothing else is absent.
  EXPECT_EQ(ParseStop{.kind = Kind::HelpRequested}.exit_status(), 0);
  EXPECT_EQ(ParseStop{.kind = Kind::VersionRequested}.exit_status(), 0);
  // A missing command exits with 2, like a usage error, so a bare "kiv" or "kiv live" fails in a
  // script even though it shows the help page.
  EXPECT_EQ(ParseStop{.kind = Kind::MissingCommand}.exit_status(), 2);
  EXPECT_EQ(ParseStop{.kind = Kind::UsageError}.exit_status(), 2);
}

// A subcommand's page names its full path from the program word down, e.g. "kiv live fork", with
// its positionals in order. A trailing word list shows as "[MESSAGE]...".
TEST(ParseTest, HelpOfACommandNamesItsPath) {
  auto page = parse_command_line(words_of("live fork --help"));
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(page.error().text, HasSubstr("Usage: kiv live fork [OPTIONS] <SRC> <NEW_ID>\n"));
  auto alarm = parse_command_line(words_of("help new-alarm"));
  ASSERT_FALSE(alarm.ok());
  EXPECT_THAT(alarm.error().text,
              HasSubstr("Usage: kiv new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n"));
}

// Conflicting list flags are refused as a UsageError whose text names the flag. An unknown live
// subcommand is refused with the rest of its words quoted, joined by blanks, so a user can see
// which words were not understood.
TEST(ParseTest, UsageErrorsAreValues) {
  auto refused = parse_command_line(words_of("list --offline --all"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::UsageError);
  EXPECT_THAT(refused.error().text, HasSubstr("--offline"));
  auto unknown = parse_command_line(words_of("live timed-pulse ada +1h body"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, Kind::UsageError);
  EXPECT_THAT(unknown.error().text, HasSubstr("timed-pulse ada +1h body"));
}

// A line is parsed against the part of the command it names, or for a plain
// line of the message road's commands from their table; the whole tree
// must give the same record, or the same refusal with the same text.
TEST(ParseTest, ThePartOfOneCommandAgreesWithTheWholeTree) {
  // The lines mix records with refusals: missing values, repeated flags, "=value" on a plain flag,
  // unknown flags, a value one past the 64-bit limit, a negative number, extra positionals and
  // help or version requests. The comparison thus covers refusal kinds and texts, not just
  // successful parses.
  const char* lines[] = {
      "send bob alice", "deliver bob", "send list poll", "send bob alice extra", "send", "send --reply-to",
      "send bob --deferred=true", "ask bob alice", "ring", "poll ada listen --timeout 10 --once",
      "poll ada --timeout x", "list --all --verbose", "list --offline --all", "live", "live start ada --period 5",
      "live nosuch", "live stop start", "new-alarm ada +1h -- --body -x", "new-alarm ada", "_psyche-wrapper a 1 2 s",
      "_psyche-wrapper a 1 99999999999 s", "help send", "send -h", "send --version", "--version", "-V",
      "--version send", "nosuch", "setup live send", "list list", "doctor --fix", "whoami --nosuch",
      // Lines of the message road's commands, plain and not.
      "send bob alice --deferred --reply-to carol", "send --reply-to=carol ada", "send bob --reply-to",
      "send bob --reply-to --deferred", "send bob --deferred --deferred", "send bob help", "send bob alice list",
      "deliver bob ada --deferred", "send bob -x", "send bob --reply-to=", "setup ada capsule", "setup ada b c",
      "setup", "poll ada-psyche listen --psyche --parent ada --pulse-interval 900 --once",
      "poll --timeout 0 ada", "poll ada --timeout=25 --parent=bob", "poll ada --timeout 18446744073709551616",
      "poll ada --timeout -1", "poll ada --once --once", "poll ada --once=true", "poll ada listen extra",
      "poll ada --session-id u-1 --session-id u-2", "poll ada --live --psyche --setup", "poll ada --nosuch",
      "poll -- ada", "poll ada --pulse-interval", "poll ada -h", "poll ada --help",
  };
  for (const char* line : lines) {
    const auto words = words_of(line);
    const auto lean = parse_command_line(words);
    // parse_command_line is the path under test; parse_with_whole_tree parses the same words
    // against the full command tree, and serves as the reference every line must agree with.
    const auto whole = parse_with_whole_tree(words);
    // Both must succeed or both must fail. ASSERT stops the test at the first line where they
    // differ, before *lean or *whole could be read from a failed result.
    ASSERT_EQ(lean.ok(), whole.ok()) << line;
    if (lean.ok()) {
      EXPECT_EQ(*lean, *whole) << line;
    } else {
      // On refusal, the kind and the whole text must match exactly, not just their first lines, so
      // the help and error pages built from one command's part are the same pages the full tree
      // prints.
      EXPECT_EQ(lean.error().kind, whole.error().kind) << line;
      EXPECT_EQ(lean.error().text, whole.error().text) << line;
    }
  }
}

}  // namespace
}  // namespace kiv::cli
