// The program's entry through the real binary: help and version pages on
// standard output with status 0, refusals on standard error with status 2,
// the system's own help texts word for word.

#include <gmock/gmock.h>
#include <sstream>

#include "cli/dispatch.hpp"
#include "registry/home.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first line of the top-level help page; the bare command must print the same line on standard
// error.
constexpr const char* ABOUT = "Darozuv kiv messaging for Claude Code";

// Splits on any run of whitespace, so a test command line cannot carry an argument with a blank in
// it; an empty line gives no words, which is the same as running with no arguments.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// getline drops each newline, and a final newline adds no empty last line; blank lines inside the
// text stay as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// With no newline, find gives npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The names and descriptions listed under "Subcommands:" of a help page.
std::vector<std::pair<std::string, std::string>> listed_commands(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> listed;
  bool in_list = false;
  // Every non-blank line after the heading is taken as an entry, to the end of the page, so
  // equality with an expected list also requires that only blank lines follow the list and that no
  // description wraps onto a second line.
  for (const std::string& line : lines_of(page)) {
    if (line == "Subcommands:") {
      in_list = true;
      continue;
    }
    if (!in_list || line.empty()) continue;
    std::istringstream in(line);
    std::string name, description;
    in >> name;
    // The description is the rest of the line after the name, with the padding skipped: "  poll
    // Poll for incoming messages" gives ("poll", "Poll for incoming messages").
    std::getline(in >> std::ws, description);
    listed.emplace_back(name, description);
  }
  return listed;
}

// True when the page describes the argument `name` with exactly `help`: on
// the argument's own line, or on the next line when the name is too wide.
bool describes(const std::string& page, const std::string& name, const std::string& help) {
  auto lines = lines_of(page);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto start = line.find_first_not_of(' ');
    // Only lines whose first non-blank text starts with name are tried, so the name must be given
    // as the page prints it, such as "-m,--message MESSAGE".
    if (start == std::string::npos || line.compare(start, name.size(), name) != 0) continue;
    // help must end the line and be preceded by a space, so a text that contains it only in the
    // middle, or glued to other text, does not count.
    auto ends_with_help = [&](const std::string& text) {
      return text.size() >= help.size() + 1 &&
             text.compare(text.size() - help.size(), help.size(), help) == 0 &&
             text[text.size() - help.size() - 1] == ' ';
    };
    if (ends_with_help(line)) return true;
    // The next line is tried for a name too wide to leave room for its description beside it.
    if (i + 1 < lines.size() && ends_with_help(lines[i + 1])) return true;
  }
  return false;
}

TEST(EntryTest, VersionOnStandardOutput) {
  testing::KivHome home;
  // Both spellings print the same version line to standard output and nothing to standard error.
  for (const char* flag : {"--version", "-V"}) {
    auto run = home.run({flag});
    EXPECT_EQ(run.exit_code, 0) << flag;
    EXPECT_EQ(run.out, "kiv 1.11.24\n") << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
}

// Order matters: the top-level page must list these in this order, followed by help. Entries 2 and
// 3, send and ring, also supply the expected pages of the aliases deliver and ask, so reordering
// the list changes those lookups.
const std::vector<std::pair<std::string, std::string>> SHOWN_COMMANDS = {
    {"setup", "Register a perch (listener inbox)"},
    {"poll", "Poll for incoming messages"},
    {"send", "Send a message to a target perch (fire-and-forget)"},
    {"ring", "Send a message and wait for reply (alias: ask)"},
    {"list",
     "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
     "the full info.json dump and pending counts. Use --all to include offline, --offline for "
     "offline-only, --here to filter by current repo (matched via info.json.project_history "
     "overlap)"},
    {"whoami", "Identify which active perch belongs to this session"},
    {"stop", "Stop a perch or all perches"},
    {"cleanup-session", "Clean up a session"},
    {"gsd-setup", "Set up GSD workflow"},
    {"reboot", "Reboot an agent"},
    {"session-resume", "Resume a session"},
    {"plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"},
    {"sync-pull-async",
     "Phase 35: fire-and-forget pull for the UserPromptSubmit detached child. Always exits 0; "
     "silent on no-op (D-14). Not user-facing"},
    {"psyche-sync-setup",
     "Phase 35: unified setup driver (auto + manual paths both route through here). Idempotent; "
     "safe to re-run"},
    {"live", "Live agent subcommands"},
    {"new-alarm",
     "Schedule a one-shot timed reminder. The Self listener owns firing (relocated under $KIV in "
     "Phase 18.7)"},
    {"list-working", "List active working perches"},
    {"doctor", "Run diagnostic checks on kiv/qor health"},
};

// Each of these must answer --help with its own page, yet none of these descriptions may appear on
// the top-level page.
const std::vector<std::pair<std::string, std::string>> HIDDEN_COMMANDS = {
    {"signoff", "Deprecated: use `live signoff` instead"},
    {"stash", "Deprecated: use signoff instead"},
    {"reply", "Deprecated: use `send --reply-to` instead"},
    {"version-remind",
     "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
     "infinite-loop risk (sentinel rollback \xe2\x86\x92 next Stop fires immediately \xe2\x86\x92 "
     "loop). Subcommand retained for any in-flight invocations from older block payloads; do NOT "
     "advertise. Future cleanup: full removal in a later milestone"},
    {"hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)"},
    {"hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)"},
    {"_psyche-wrapper", "Hidden: Dazeza wrapper loop (spawned by live start)"},
    {"_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)"},
    {"_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)"},
    {"hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)"},
    {"hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"},
    {"hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)"},
    {"_echo-commune",
     "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)"},
};

// The bare live page must list exactly these, in this order, with no help entry added the way the
// top-level page adds one.
const std::vector<std::pair<std::string, std::string>> LIVE_COMMANDS = {
    {"start", "Start a live agent"},
    {"stop", "Stop a live agent or all live agents"},
    {"list",
     "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the "
     "full info.json dump and pending counts. Use --all to include offline, --offline for "
     "offline-only, --here to filter by current repo"},
    {"commune", "Send a communal update (reads message body from stdin)"},
    {"pulse-wait", "Wait for a pulse"},
    {"list-psyches", "List psyche processes"},
    {"psyche-download", "Download psyche state"},
    {"clear-psyche", "Clear psyche state"},
    {"suppress-drift",
     "Write a per-(self_id, project) drift suppression marker so future psyche-download "
     "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)"},
    {"revive", "Revive a live agent"},
    {"boot-spine", "Start the Spine supervisor"},
    {"signoff", "Graceful signoff with INIT_SIGNOFF"},
    {"amend-signoff", "Amend Dazeza context after signoff with additional notes"},
    {"fork",
     "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
     "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
     "validated against id_validate regex"},
    {"pick-spec",
     "Build an AskUserQuestion-ready JSON spec for /qor:live no-arg picker. Without --resolve, "
     "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
     "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
     "name"},
};

TEST(EntryTest, TopLevelHelpListsTheShownCommandsInOrder) {
  testing::KivHome home;
  auto expected = SHOWN_COMMANDS;
  expected.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  // The page must be the same whether asked for by the long flag, the short flag or the help
  // command.
  for (const char* request : {"--help", "-h", "help"}) {
    auto run = home.run({request});
    EXPECT_EQ(run.exit_code, 0) << request;
    EXPECT_EQ(run.err, "") << request;
    EXPECT_EQ(first_line(run.out), ABOUT) << request;
    EXPECT_EQ(listed_commands(run.out), expected) << request;
    // Aliases stay off the page; "ask" alone can't be checked because ring's description names it,
    // so "ask," catches an alias list instead.
    EXPECT_THAT(run.out, Not(HasSubstr("deliver")));
    EXPECT_THAT(run.out, Not(HasSubstr("ask,")));
    for (const auto& [name, help] : HIDDEN_COMMANDS) {
      EXPECT_THAT(run.out, Not(HasSubstr(help))) << name;
    }
  }
}

// `kiv` and `kiv live` alone show their help in place of an error: a refusal,
// so on standard error with status 2, nothing on standard output.
TEST(EntryTest, MissingCommandShowsHelpAsARefusal) {
  testing::KivHome home;
  // An empty argument list runs the binary with no command at all.
  auto bare = home.run({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(first_line(bare.err), ABOUT);
  // The text must match the help page byte for byte; only the stream and the status differ.
  EXPECT_EQ(bare.err, home.run({"--help"}).out);

  auto live = home.run({"live"});
  EXPECT_EQ(live.exit_code, 2);
  EXPECT_EQ(live.out, "");
  EXPECT_EQ(first_line(live.err), "Live agent subcommands");
  EXPECT_EQ(listed_commands(live.err), LIVE_COMMANDS);
  // Same comparison as for the bare command, here against the page that "live --help" prints.
  EXPECT_EQ(live.err, home.run({"live", "--help"}).out);
}

TEST(EntryTest, EveryCommandShowsItsOwnHelpText) {
  testing::KivHome home;
  struct Page {
    std::vector<std::string> words;
    std::string help;
  };
  std::vector<Page> pages;
  for (const auto& [name, help] : SHOWN_COMMANDS) pages.push_back({{name}, help});
  for (const auto& [name, help] : HIDDEN_COMMANDS) pages.push_back({{name}, help});
  for (const auto& [name, help] : LIVE_COMMANDS) pages.push_back({{"live", name}, help});
  // deliver and ask are aliases, so their pages must open with the descriptions of send and ring.
  pages.push_back({{"deliver"}, SHOWN_COMMANDS[2].second});
  pages.push_back({{"ask"}, SHOWN_COMMANDS[3].second});
  for (const Page& page : pages) {
    auto words = page.words;
    // --help goes after all the words, so a hidden command's page and a live subcommand's page are
    // reached the same way as a shown command's page.
    words.push_back("--help");
    auto run = home.run(words);
    // Failures are labelled with the first word only, so a failing live subcommand shows as just
    // "live".
    EXPECT_EQ(run.exit_code, 0) << words[0];
    EXPECT_EQ(first_line(run.out), page.help) << words[0];
    EXPECT_EQ(run.err, "") << words[0];
  }
}

TEST(EntryTest, ArgumentHelpTexts) {
  testing::KivHome home;
  struct Row {
    std::string command;
    std::string argument;  // as the page names it
    std::string help;
  };
  const Row rows[] = {
      {"poll", "--timeout TIMEOUT", "TCP accept timeout in milliseconds (default: 500)"},
      {"poll", "--session-id SESSION_ID",
       "Use this session ID instead of generating one (accepts Claude Code UUID)"},
      {"poll", "--pulse-interval PULSE_INTERVAL",
       "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
       "message"},
      {"poll", "--parent PARENT",
       "Phase 25.4 D-01/D-02: explicit parent id for nested perch-path composition. When set, "
       "perch-path writes (info.json, ready, status, inbox/) land under "
       "`kivery/<parent>/nested/<id>/`. When omitted, behavior is unchanged (flat). Passed by the "
       "Dazeza wrapper at `src/live/wrapper/mod::poll_psyche`. See "
       "`.planning/phases/25.4-.../25.4-CONTEXT.md` (D-02, D-04)"},
      {"poll", "--once",
       "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
       "behavior is stream mode (long-running, one <EVENT> line per delivery)"},
      {"send", "--reply-to REPLY_TO", "Reply to a sender"},
      {"send", "--deferred",
       "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
      {"list", "--all", "Include offline perches alongside online ones"},
      {"list", "--offline", "Show only offline perches (mutually exclusive with --all)"},
      {"list", "--here", "Filter perches by current-cwd repo-name overlap (project_history)"},
      {"list", "--verbose",
       "Show full per-agent info.json dump and pending count. Default emits one terse "
       "`{TAG}:{id}` line per agent"},
      {"psyche-sync-setup", "--disable", "Force-disable sync (D-19 user-driven hard stop)"},
      {"new-alarm", "--message-file MESSAGE_FILE",
       "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
       "stdin when set. Positional message args still win over both (MSYS-safe transports, "
       "D-14)"},
      {"doctor", "--fix", "Auto-fix issues (clean stale perches, registry entries)"},
      {"version-remind", "OLD",
       "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
       "value from the <qor-version-changelog> block Claude received \xe2\x80\x94 the subcommand "
       "has no way to infer it otherwise"},
      {"_psyche-wrapper", "PULSE_PSYCHE",
       "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == "
       "\"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, "
       "gen, session_name, pulse_psyche]`"},
      {"_echo-commune", "--force",
       "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
       "`KIV_ECHO_COMMUNE` recursion guard and the freshness invariant (no `--resume`) "
       "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
       "backward compatible"},
      {"_echo-commune", "--forward-to-self",
       "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
       "...>` envelope to Self's inbox in addition to the existing Dazeza-bundle delivery. "
       "Defaults to false so cadence + Stop-hook fires stay Dazeza-only"},
      {"live start", "--pulse-psyche",
       "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Dazeza LLM resume "
       "turn. When unset (default), cadence wakes fire only the echo-commune gate"},
      {"live revive", "--pulse-psyche", "260523-648: see LiveCommands::Start"},
      {"live fork", "--pulse-psyche", "260523-648: see LiveCommands::Start"},
      {"live fork", "SRC",
       "Source agent ID \xe2\x80\x94 must have an existing context file in psyches/tracked/"},
      {"live fork", "NEW_ID", "New agent ID \xe2\x80\x94 must not already have an kivery perch"},
      {"live list", "--all", "Include offline live agents alongside online ones"},
      {"live list", "--offline", "Show only offline live agents (mutually exclusive with --all)"},
      {"live list", "--here",
       "Filter live agents by current-cwd repo-name overlap (project_history)"},
      {"live list", "--verbose",
       "Show full per-agent info.json dump and pending count. Default emits one terse "
       "`{TAG}:{id}` line per agent"},
      {"live signoff", "-m,--message MESSAGE",
       "Optional final commune message bundled with signoff"},
      {"live pick-spec", "--resolve RESOLVE",
       "Resolve a user-typed agent name against project + kivery state. When set, output kind is "
       "\"resolve\" instead of auto/pick/prompt-new"},
  };
  for (const Row& row : rows) {
    auto words = split_words(row.command);
    words.push_back("--help");
    auto run = home.run(words);
    // ASSERT ends the test at the first command whose help page does not exit 0.
    ASSERT_EQ(run.exit_code, 0) << row.command;
    EXPECT_TRUE(describes(run.out, row.argument, row.help))
        << row.command << " " << row.argument << "\n"
        << run.out;
  }
  // The source option's text goes on with the remark on flag order.
  auto echo = home.run({"_echo-commune", "--help"});
  // The match starts in the padding before the flag, so the column alignment is checked too, and
  // it stops partway through the text, leaving the rest of the description unchecked.
  EXPECT_THAT(echo.out,
              HasSubstr("  --source SOURCE             FIRE-EC source distinction (`clear` | "
                        "`compact`). Threaded into `run_echo_commune` so the post-/clear "
                        "re-hydration path can select a RE-EMIT prompt (echo current snapshot "
                        "verbatim) instead of the cadence DELTA-summary prompt. Absent for "
                        "cadence/orphan fires (the delta prompt is the default). Optional flag "
                        "\xe2\x80\x94 placed before the positionals so backward-compat callers "
                        "without `--source` still parse ("));
}

TEST(EntryTest, UsageShowsValueNames) {
  testing::KivHome home;
  const std::pair<std::string, std::string> rows[] = {
      {"poll", "Usage: kiv poll [OPTIONS] <ID> [MODE]"},
      {"send", "Usage: kiv send [OPTIONS] <TARGET> [FROM]"},
      {"_psyche-wrapper",
       "Usage: kiv _psyche-wrapper [OPTIONS] <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> "
       "[PULSE_PSYCHE]"},
      {"live amend-signoff", "Usage: kiv live amend-signoff [OPTIONS] <SELF_ID> [MESSAGE]..."},
  };
  for (const auto& [command, usage] : rows) {
    auto words = split_words(command);
    words.push_back("--help");
    // Contains over lines_of means the usage must equal one whole line, so a missing, extra or
    // renamed value name fails.
    EXPECT_THAT(lines_of(home.run(words).out), ::testing::Contains(usage)) << command;
  }
}

// Every refused line: status 2, a message on standard error, nothing on
// standard output, and never the deferred-handoff tag that the Dazeza
// wrapper reads on its inner poll's status 2.
TEST(EntryTest, UsageErrorsEndWithStatusTwo) {
  testing::KivHome home;
  // The lines cover wrong case, unknown commands and flags, missing and extra positionals, numbers
  // that are negative, fractional, hex, not numeric or one past the largest 64-bit or 32-bit
  // unsigned value, values given to flags that take none, and the two exclusive list flags in
  // either order.
  const char* lines[] = {
      "pulse",
      "Send bob",
      "POLL ada",
      "--bogus",
      "send",
      "send bob ada extra",
      "setup",
      "poll",
      "poll ada --timeout abc",
      "poll ada --timeout -5",
      "poll ada --timeout 1.5",
      "poll ada --timeout 18446744073709551616",
      "poll ada --timeout",
      "poll ada --pulse-interval 0x10",
      "poll ada --live=1",
      "poll ada --live=true",
      "list --all=true",
      "list --all=",
      "live list --here=true",
      "send --deferred=true bob ada",
      "poll ada --unknown",
      "list --offline --all",
      "list --all --offline",
      "list extra",
      "whoami ada",
      "sync-pull-async",
      "sync-pull-async --project kiv",
      "new-alarm ada",
      "version-remind",
      "signoff",
      "reply",
      "hook-check extra",
      "hook-idle --json",
      "doctor --fix=yes",
      "_psyche-wrapper ada 900 3",
      "_psyche-wrapper ada soon 3 s",
      "_psyche-wrapper ada -1 3 s",
      "_psyche-wrapper ada 900 4294967296 s",
      "_psyche-wrapper ada 900 3 s 1 extra",
      "_spine-wrapper ada-spine",
      "_echo-commune u-1 ada",
      "_echo-commune --source",
      "live timed-pulse ada +1h body",
      "live start",
      "live start ada --period",
      "live start ada --period soon",
      "live start ada --period -1",
      "live revive",
      "live boot-spine",
      "live signoff",
      "live signoff ada -m",
      "live pulse-wait",
      "live pulse-wait 18446744073709551616",
      "live pulse-wait soon",
      "live suppress-drift ada",
      "live amend-signoff",
      "live fork ada",
      "live list --offline --all",
      "live list-psyches extra",
      "live pick-spec --resolve",
      "live --bogus",
      "help nosuch",
      "HANDOFF_DEFER:ada",
      "poll ada --timeout HANDOFF_DEFER:ada",
  };
  for (const char* line : lines) {
    // The last two lines put the tag itself on the command line, so the refusal message may not
    // echo the refused word back.
    auto run = home.run(split_words(line));
    EXPECT_EQ(run.exit_code, 2) << line << "\n" << run.err;
    EXPECT_EQ(run.out, "") << line;
    // Each refusal must point to --help, whatever the cause.
    EXPECT_THAT(run.err, HasSubstr("Run with --help for more information.")) << line;
    EXPECT_THAT(run.err, Not(HasSubstr("HANDOFF_DEFER:"))) << line;
  }
}

// Every command line runs its command: the spine's three, the last to come,
// refuse ids that are no spine's with an answer of their own.
TEST(EntryTest, NoCommandIsMissingFromTheBuild) {
  testing::KivHome home;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"live", "boot-spine", "../x"}, "INVALID_ID:../x\n"},
      {{"_spine-wrapper", "alice-spine", "bob-touch"},
       "kiv _spine-wrapper: 'alice-spine' and 'bob-touch' are not the spine and touch ids of one Self\n"},
      {{"_touch-wrapper", "alice", "alice-touch"},
       "kiv _touch-wrapper: 'alice' and 'alice-touch' are not the spine and touch ids of one Self\n"},
  };
  for (const Row& row : rows) {
    auto run = home.run(row.args);
    // Status 1 rather than the usage status 2 shows that the arguments parsed and the command
    // itself ran and refused the ids.
    EXPECT_EQ(run.exit_code, 1) << row.args[0];
    // The message is compared whole: one line naming the refused ids, newline included.
    EXPECT_EQ(run.err, row.err);
    // The phrase "not available" must not appear in any of these refusals.
    EXPECT_THAT(run.err, Not(HasSubstr("not available")));
  }
}

}  // namespace
}  // namespace kiv
