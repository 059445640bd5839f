// The command tree of `kiv` and its parse. This is the one file that sees
// the parser library: it builds the tree, matches the arguments, renders
// help, version and errors into text, and hands the match result to the
// record conversion through the library-free `Matches` view.

#include "cli/parse.hpp"

// The parser library's headers include <iostream>, whose every includer
// builds the standard streams and the classic locale before main (a sixth of
// a short command's start). Nothing here writes through those streams: help
// and errors are rendered into strings. So the header's guard is set and
// the three streams the library names are declared as that header declares
// them, without its initializer.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
}  // namespace std
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "args/matches.hpp"
#include "base/package_version.hpp"
#include "base/text.hpp"

namespace kiv::cli {
namespace {

constexpr const char* ABOUT = "Darozuv kiv messaging for Claude Code";
// What `kiv --version` prints.
std::string version_line() { return "kiv " + std::string(package_version()); }

// ---------------------------------------------------------------------------
// Names: an argument's id is its record field; a positional shows the id in
// upper case, an option is the id with dashes.

std::string value_name(std::string_view id) {
  std::string name(id);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string long_name(std::string_view id) {
  std::string name = "--" + std::string(id);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// ---------------------------------------------------------------------------
// Help layout: the library's, except that aliases stay out of the command
// listing and positionals show as <REQUIRED>, [OPTIONAL] and [LIST]... in
// usage lines.

class KivFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string name = opt->get_name(true, false);
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) return "[" + name + "]...";
    return opt->get_required() ? "<" + name + ">" : "[" + name + "]";
  }
};

// ---------------------------------------------------------------------------
// Builders of one argument each.

CLI::Validator decimal_check(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& word) -> std::string {
        if (parse_decimal(word, max)) return {};
        return "'" + word + "' is not a decimal number from 0 to " + std::to_string(max);
      },
      "", "");
}

CLI::App* command(CLI::App& parent, const std::string& name, const std::string& help,
                  bool shown = true) {
  CLI::App* cmd = parent.add_subcommand(name, help);
  if (!shown) cmd->group("");
  return cmd;
}

CLI::Option* positional(CLI::App* cmd, std::string_view id, const std::string& help = {}) {
  return cmd->add_option(value_name(id), help)->type_name("");
}

// A trailing list: once its first word is read, every later word belongs to
// it (the parse marks that point, see mark_trailing_words).
CLI::Option* trailing_list(CLI::App* cmd, std::string_view id) {
  return positional(cmd, id)->expected(CLI::detail::expected_max_vector_size);
}

CLI::Option* option(CLI::App* cmd, std::string_view id, const std::string& help = {}) {
  return cmd->add_option(long_name(id), help)->type_name(value_name(id));
}

CLI::Option* flag(CLI::App* cmd, std::string_view id, const std::string& help = {}) {
  // A flag takes no value: "--flag=false" is refused, not read as false.
  return cmd->add_flag(long_name(id), help)->disable_flag_override();
}

CLI::Option* u64(CLI::Option* opt) {
  return opt->check(decimal_check(std::numeric_limits<std::uint64_t>::max()));
}

CLI::Option* u32(CLI::Option* opt) {
  return opt->check(decimal_check(std::numeric_limits<std::uint32_t>::max()));
}

// ---------------------------------------------------------------------------
// The tree.

void add_list_flags(CLI::App* cmd, const std::string& all, const std::string& offline,
                    const std::string& here, const std::string& verbose) {
  CLI::Option* all_flag = flag(cmd, "all", all);
  flag(cmd, "offline", offline)->excludes(all_flag);
  flag(cmd, "here", here);
  flag(cmd, "verbose", verbose);
}

void add_start_options(CLI::App* cmd, const std::string& pulse_psyche_help) {
  u64(option(cmd, "period"));
  flag(cmd, "pulse_psyche", pulse_psyche_help);
}

void add_live_commands(CLI::App* live) {
  CLI::App* start = command(*live, "start", "Start a live agent");
  positional(start, "id")->required();
  add_start_options(start,
                    "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Dazeza "
                    "LLM resume turn. When unset (default), cadence wakes fire only the echo-commune "
                    "gate");

  CLI::App* stop = command(*live, "stop", "Stop a live agent or all live agents");
  positional(stop, "id");
  flag(stop, "all");

  CLI::App* list = command(
      *live, "list",
      "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the "
      "full info.json dump and pending counts. Use --all to include offline, --offline for "
      "offline-only, --here to filter by current repo");
  add_list_flags(list, "Include offline live agents alongside online ones",
                 "Show only offline live agents (mutually exclusive with --all)",
                 "Filter live agents by current-cwd repo-name overlap (project_history)",
                 "Show full per-agent info.json dump and pending count. Default emits one terse "
                 "`{TAG}:{id}` line per agent");

  CLI::App* commune =
      command(*live, "commune", "Send a communal update (reads message body from stdin)");
  positional(commune, "self_id");

  CLI::App* pulse_wait = command(*live, "pulse-wait", "Wait for a pulse");
  u64(positional(pulse_wait, "seconds"))->required();

  command(*live, "list-psyches", "List psyche processes");

  CLI::App* download = command(*live, "psyche-download", "Download psyche state");
  positional(download, "self_id");

  CLI::App* clear = command(*live, "clear-psyche", "Clear psyche state");
  positional(clear, "self_id");

  CLI::App* suppress = command(
      *live, "suppress-drift",
      "Write a per-(self_id, project) drift suppression marker so future psyche-download "
      "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)");
  positional(suppress, "self_id")->required();
  positional(suppress, "project")->required();

  CLI::App* revive = command(*live, "revive", "Revive a live agent");
  positional(revive, "id")->required();
  add_start_options(revive, "260523-648: see LiveCommands::Start");

  CLI::App* boot_spine = command(*live, "boot-spine", "Start the Spine supervisor");
  positional(boot_spine, "id")->required();

  CLI::App* signoff = command(*live, "signoff", "Graceful signoff with INIT_SIGNOFF");
  positional(signoff, "id")->required();
  positional(signoff, "has_psyche");
  signoff->add_option("-m,--message", "Optional final commune message bundled with signoff")
      ->type_name("MESSAGE");

  CLI::App* amend =
      command(*live, "amend-signoff", "Amend Dazeza context after signoff with additional notes");
  positional(amend, "self_id")->required();
  trailing_list(amend, "message");

  CLI::App* fork = command(
      *live, "fork",
      "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
      "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
      "validated against id_validate regex");
  positional(fork, "src",
             "Source agent ID \xe2\x80\x94 must have an existing context file in psyches/tracked/")
      ->required();
  positional(fork, "new_id", "New agent ID \xe2\x80\x94 must not already have an kivery perch")
      ->required();
  add_start_options(fork, "260523-648: see LiveCommands::Start");

  CLI::App* pick_spec = command(
      *live, "pick-spec",
      "Build an AskUserQuestion-ready JSON spec for /qor:live no-arg picker. Without --resolve, "
      "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
      "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
      "name");
  option(pick_spec, "resolve",
         "Resolve a user-typed agent name against project + kivery state. When set, output kind "
         "is \"resolve\" instead of auto/pick/prompt-new");
}

// ---------------------------------------------------------------------------
// The message road's commands, described by a table of their arguments: the
// tree is built from the table, and a plain line of one of them is matched
// from the table directly (see quick_parse), since every message and every
// listener starts with one.

enum class ArgKind { Positional, Flag, Option };

struct ArgSpec {
  std::string_view id;
  ArgKind kind;
  bool required = false;
  const char* default_value = nullptr;  // shown and used when the argument is not given
  bool decimal = false;                 // an unsigned 64-bit decimal number
  const char* help = "";
};

struct ArgTable {
  const ArgSpec* args;
  std::size_t arg_count;
  const ArgSpec* begin() const { return args; }
  const ArgSpec* end() const { return args + arg_count; }
};

constexpr ArgSpec SETUP_ARGS[] = {
    {.id = "id", .kind = ArgKind::Positional, .required = true},
    {.id = "mode", .kind = ArgKind::Positional, .default_value = "listen"},
};
constexpr ArgSpec POLL_ARGS[] = {
    {.id = "id", .kind = ArgKind::Positional, .required = true},
    {.id = "mode", .kind = ArgKind::Positional, .default_value = "listen"},
    {.id = "setup", .kind = ArgKind::Flag},
    {.id = "live", .kind = ArgKind::Flag},
    {.id = "psyche", .kind = ArgKind::Flag},
    {.id = "timeout", .kind = ArgKind::Option, .default_value = "500", .decimal = true,
     .help = "TCP accept timeout in milliseconds (default: 500)"},
    {.id = "session_id", .kind = ArgKind::Option,
     .help = "Use this session ID instead of generating one (accepts Claude Code UUID)"},
    {.id = "pulse_interval", .kind = ArgKind::Option, .decimal = true,
     .help = "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"},
    {.id = "parent", .kind = ArgKind::Option,
     .help = "Phase 25.4 D-01/D-02: explicit parent id for nested perch-path composition. When set, "
             "perch-path writes (info.json, ready, status, inbox/) land under "
             "`kivery/<parent>/nested/<id>/`. When omitted, behavior is unchanged (flat). Passed by "
             "the Dazeza wrapper at `src/live/wrapper/mod::poll_psyche`. See "
             "`.planning/phases/25.4-.../25.4-CONTEXT.md` (D-02, D-04)"},
    {.id = "once", .kind = ArgKind::Flag,
     .help = "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
             "behavior is stream mode (long-running, one <EVENT> line per delivery)"},
};
constexpr ArgSpec SEND_ARGS[] = {
    {.id = "target", .kind = ArgKind::Positional, .required = true},
    {.id = "from", .kind = ArgKind::Positional},
    {.id = "reply_to", .kind = ArgKind::Option, .help = "Reply to a sender"},
    {.id = "deferred", .kind = ArgKind::Flag,
     .help = "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
};

constexpr ArgTable SETUP_TABLE{SETUP_ARGS, std::size(SETUP_ARGS)};
constexpr ArgTable POLL_TABLE{POLL_ARGS, std::size(POLL_ARGS)};
constexpr ArgTable SEND_TABLE{SEND_ARGS, std::size(SEND_ARGS)};

void add_table_args(CLI::App* cmd, const ArgTable& table) {
  for (const ArgSpec& arg : table) {
    CLI::Option* opt = nullptr;
    switch (arg.kind) {
      case ArgKind::Positional: opt = positional(cmd, arg.id, arg.help); break;
      case ArgKind::Flag: opt = flag(cmd, arg.id, arg.help); break;
      case ArgKind::Option: opt = option(cmd, arg.id, arg.help); break;
    }
    if (arg.decimal) u64(opt);
    if (arg.required) opt->required();
    if (arg.default_value != nullptr) opt->default_str(arg.default_value);
  }
}

// The commands, in the order of the help page. Each is one part of the
// tree, built on its own, so that a line naming one command builds only that
// part. A part names its command once: the tree and the quick match both
// take the name and the alias from here.
struct CommandPart {
  const char* name;
  const char* alias;                // or null
  const char* help;
  bool shown;                       // false: left out of the help page's listing
  const ArgTable* table;            // the arguments of a table command, or null
  void (*add_args)(CLI::App* cmd);  // the arguments of any other command, or null
};

constexpr bool SHOWN = true;
constexpr bool HIDDEN = false;

void build_part(CLI::App& app, const CommandPart& part) {
  CLI::App* cmd = command(app, part.name, part.help, part.shown);
  if (part.alias != nullptr) cmd->alias(part.alias);
  if (part.table != nullptr) add_table_args(cmd, *part.table);
  if (part.add_args != nullptr) part.add_args(cmd);
}

constexpr CommandPart COMMAND_PARTS[] = {
    {"setup", nullptr, "Register a perch (listener inbox)", SHOWN, &SETUP_TABLE, nullptr},
    {"poll", nullptr, "Poll for incoming messages", SHOWN, &POLL_TABLE, nullptr},
    {"send", "deliver", "Send a message to a target perch (fire-and-forget)", SHOWN, &SEND_TABLE, nullptr},
    {"ring", "ask", "Send a message and wait for reply (alias: ask)", SHOWN, nullptr,
     [](CLI::App* ring) {
       positional(ring, "target")->required();
       positional(ring, "from");
     }},
    {"list", nullptr,
     "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
     "the full info.json dump and pending counts. Use --all to include offline, --offline for "
     "offline-only, --here to filter by current repo (matched via info.json.project_history "
     "overlap)",
     SHOWN, nullptr,
     [](CLI::App* list) {
       add_list_flags(list, "Include offline perches alongside online ones",
                      "Show only offline perches (mutually exclusive with --all)",
                      "Filter perches by current-cwd repo-name overlap (project_history)",
                      "Show full per-agent info.json dump and pending count. Default emits one terse "
                      "`{TAG}:{id}` line per agent");
     }},
    {"whoami", nullptr, "Identify which active perch belongs to this session", SHOWN, nullptr, nullptr},
    {"stop", nullptr, "Stop a perch or all perches", SHOWN, nullptr,
     [](CLI::App* stop) {
       positional(stop, "id");
       flag(stop, "all");
     }},
    {"cleanup-session", nullptr, "Clean up a session", SHOWN, nullptr,
     [](CLI::App* cleanup) { positional(cleanup, "session_id"); }},
    {"gsd-setup", nullptr, "Set up GSD workflow", SHOWN, nullptr, nullptr},
    {"reboot", nullptr, "Reboot an agent", SHOWN, nullptr, [](CLI::App* reboot) { positional(reboot, "id"); }},
    {"signoff", nullptr, "Deprecated: use `live signoff` instead", HIDDEN, nullptr,
     [](CLI::App* signoff) {
       positional(signoff, "id")->required();
       positional(signoff, "has_psyche");
     }},
    {"stash", nullptr, "Deprecated: use signoff instead", HIDDEN, nullptr,
     [](CLI::App* stash) {
       positional(stash, "id")->required();
       positional(stash, "has_psyche");
     }},
    {"reply", nullptr, "Deprecated: use `send --reply-to` instead", HIDDEN, nullptr,
     [](CLI::App* reply) {
       positional(reply, "sender")->required();
       positional(reply, "my_id");
     }},
    {"session-resume", nullptr, "Resume a session", SHOWN, nullptr, nullptr},
    {"plugin-session-start", nullptr, "Plugin SessionStart hook handler (env var injection + session-resume)",
     SHOWN, nullptr, nullptr},
    {"sync-pull-async", nullptr,
     "Phase 35: fire-and-forget pull for the UserPromptSubmit detached "
     "child. Always exits 0; silent on no-op (D-14). Not user-facing",
     SHOWN, nullptr,
     [](CLI::App* pull) {
       option(pull, "agent")->required();
       option(pull, "project");
     }},
    {"psyche-sync-setup", nullptr,
     "Phase 35: unified setup driver (auto + manual paths both route "
     "through here). Idempotent; safe to re-run",
     SHOWN, nullptr,
     [](CLI::App* sync_setup) { flag(sync_setup, "disable", "Force-disable sync (D-19 user-driven hard stop)"); }},
    {"live", nullptr, "Live agent subcommands", SHOWN, nullptr,
     [](CLI::App* live) {
       live->require_subcommand(1);
       add_live_commands(live);
     }},
    {"new-alarm", nullptr,
     "Schedule a one-shot timed reminder. The Self listener owns firing "
     "(relocated under $KIV in Phase 18.7)",
     SHOWN, nullptr,
     [](CLI::App* alarm) {
       positional(alarm, "self_id")->required();
       positional(alarm, "time_spec")->required();
       option(alarm, "message_file",
              "Optional path to a file whose contents are used as the alarm body. Takes precedence "
              "over stdin when set. Positional message args still win over both (MSYS-safe "
              "transports, D-14)");
       trailing_list(alarm, "message");
     }},
    {"version-remind", nullptr,
     "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
     "infinite-loop risk (sentinel rollback \xe2\x86\x92 next Stop fires immediately \xe2\x86\x92 "
     "loop). Subcommand retained for any in-flight invocations from older block payloads; do NOT "
     "advertise. Future cleanup: full removal in a later milestone",
     HIDDEN, nullptr,
     [](CLI::App* remind) {
       positional(remind, "old",
                  "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
                  "`old` value from the <qor-version-changelog> block Claude received \xe2\x80\x94 the "
                  "subcommand has no way to infer it otherwise")
           ->required();
     }},
    {"hook-subagent-start", nullptr, "Hidden: SubagentStart hook handler (reads stdin JSON)", HIDDEN, nullptr,
     nullptr},
    {"hook-subagent-stop", nullptr, "Hidden: SubagentStop hook handler (reads stdin JSON)", HIDDEN, nullptr,
     nullptr},
    {"list-working", nullptr, "List active working perches", SHOWN, nullptr,
     [](CLI::App* working) { positional(working, "self_id"); }},
    {Commands::PsycheWrapper::COMMAND.data(), nullptr, "Hidden: Dazeza wrapper loop (spawned by live start)", HIDDEN,
     nullptr,
     [](CLI::App* wrapper) {
       positional(wrapper, "self_id")->required();
       u64(positional(wrapper, "period"))->required();
       u32(positional(wrapper, "gen"))->required();
       positional(wrapper, "session_name")->required();
       positional(wrapper, "pulse_psyche",
                  "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via "
                  "`arg == \"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, "
                  "id, period, gen, session_name, pulse_psyche]`")
           ->default_str("0");
     }},
    {"_spine-wrapper", nullptr, "Hidden: Spine wrapper loop (spawned by boot-spine)", HIDDEN, nullptr,
     [](CLI::App* spine) {
       positional(spine, "spine_id")->required();
       positional(spine, "touch_id")->required();
     }},
    {"_touch-wrapper", nullptr, "Hidden: Touch health-check loop (spawned by Spine wrapper)", HIDDEN, nullptr,
     [](CLI::App* touch) {
       positional(touch, "spine_id")->required();
       positional(touch, "touch_id")->required();
     }},
    {"hook-check", nullptr, "Hidden: PreToolUse hook handler (reads stdin JSON)", HIDDEN, nullptr, nullptr},
    {"hook-idle", nullptr, "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", HIDDEN, nullptr,
     nullptr},
    {"hook-prompt", nullptr, "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", HIDDEN, nullptr, nullptr},
    {"doctor", nullptr, "Run diagnostic checks on kiv/qor health", SHOWN, nullptr,
     [](CLI::App* doctor) { flag(doctor, "fix", "Auto-fix issues (clean stale perches, registry entries)"); }},
    {Commands::EchoCommune::COMMAND.data(), nullptr,
     "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)", HIDDEN, nullptr,
     [](CLI::App* echo) {
       flag(echo, "force",
            "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
            "`KIV_ECHO_COMMUNE` recursion guard and the freshness invariant (no `--resume`) "
            "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
            "backward compatible");
       flag(echo, "forward_to_self",
            "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
            "...>` envelope to Self's inbox in addition to the existing Dazeza-bundle delivery. "
            "Defaults to false so cadence + Stop-hook fires stay Dazeza-only");
       option(echo, "source",
              "FIRE-EC source distinction (`clear` | `compact`). Threaded into `run_echo_commune` so "
              "the post-/clear re-hydration path can select a RE-EMIT prompt (echo current snapshot "
              "verbatim) instead of the cadence DELTA-summary prompt. Absent for cadence/orphan fires "
              "(the delta prompt is the default). Optional flag \xe2\x80\x94 placed before the "
              "positionals so backward-compat callers without `--source` still parse (the "
              "command-line parser reads flags ahead of positionals)");
       positional(echo, "session_uuid")->required();
       positional(echo, "self_id")->required();
       positional(echo, "psyche_id")->required();
     }},
};

// The parser's own `help` command: `kiv help [COMMAND]...` shows the help of
// the program or of the named command.
constexpr const char* HELP_COMMAND = "help";

class CommandTree {
 public:
  // The whole tree, or only the part of `only`.
  explicit CommandTree(const CommandPart* only = nullptr) {
    app_.formatter(std::make_shared<KivFormatter>());
    app_.set_version_flag("-V,--version", version_line());
    app_.require_subcommand(1);
    if (only != nullptr) {
      build_part(app_, *only);
      return;
    }
    for (const CommandPart& part : COMMAND_PARTS) build_part(app_, part);
    CLI::App* help =
        command(app_, HELP_COMMAND, "Print this message or the help of the given subcommand(s)");
    trailing_list(help, "command");
  }
  CLI::App& app() { return app_; }

 private:
  CLI::App app_{ABOUT, "kiv"};
};

// The part that the first word names, by name or alias.
const CommandPart* part_named(std::string_view word) {
  for (const CommandPart& part : COMMAND_PARTS)
    if (word == part.name || (part.alias != nullptr && word == part.alias)) return &part;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Matching helpers.

const CLI::App* find_command(const CLI::App& level, const std::string& word) {
  auto found =
      level.get_subcommands([&](const CLI::App* sub) { return sub->check_name(word); });
  return found.empty() ? nullptr : found.front();
}

const CLI::App* selected_command(const CLI::App& level) {
  auto selected = level.get_subcommands();
  return selected.empty() ? nullptr : selected.front();
}

bool is_flag(const CLI::Option& opt) { return opt.get_expected_max() == 0; }

bool looks_like_option(const CLI::App& level, const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  // "-5" is a word, not an option, unless an option is named so.
  if (word[1] >= '0' && word[1] <= '9') {
    return level.get_option_no_throw(word.substr(0, 2)) != nullptr;
  }
  return true;
}

// Whether the option word is followed by its value as the next word.
bool takes_next_word(const CLI::App& level, const std::string& word) {
  bool is_long = word.rfind("--", 0) == 0;
  // "--name=value" and "-mvalue" carry their value in the same word.
  if (is_long ? word.find('=') != std::string::npos : word.size() > 2) return false;
  const CLI::Option* opt = level.get_option_no_throw(word);
  return opt != nullptr && !is_flag(*opt);
}

// The command that the leading command words select; `i` ends on the first
// word after them.
const CLI::App* selected_by_words(const CLI::App& top, const std::vector<std::string>& words, std::size_t& i) {
  const CLI::App* level = &top;
  while (i < words.size()) {
    const CLI::App* sub = find_command(*level, words[i]);
    if (sub == nullptr) break;
    level = sub;
    ++i;
  }
  return level;
}

// A trailing list takes every word from its first one on, also words that
// begin with a dash. The parser would read those as options, so a "--" is
// placed ahead of the list's first word (unless the line already has one
// there), after which the parser takes every word as a positional.
void mark_trailing_words(const CLI::App& top, std::vector<std::string>& words) {
  std::size_t i = 0;
  const CLI::App* level = selected_by_words(top, words, i);
  if (level == &top) return;

  auto positionals = level->get_options([](const CLI::Option* opt) { return opt->get_positional(); });
  auto list = std::find_if(positionals.begin(), positionals.end(), [](const CLI::Option* opt) {
    return opt->get_expected_max() >= CLI::detail::expected_max_vector_size;
  });
  if (list == positionals.end()) return;
  auto words_before_list = static_cast<std::size_t>(list - positionals.begin());

  std::size_t filled = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return;
    if (looks_like_option(*level, word)) {
      if (takes_next_word(*level, word)) ++i;
      continue;
    }
    if (filled == words_before_list) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
      return;
    }
    ++filled;
  }
}

// A flag takes no value. The parser refuses "--flag=<v>" only when <v>
// differs from the flag's own value, so "--all=true" would pass as "--all";
// every such word before the end of options is refused here. The name of the
// first one found, with its dashes stripped, or nothing.
std::optional<std::string> flag_given_a_value(const CLI::App& top, const std::vector<std::string>& words) {
  std::size_t i = 0;
  const CLI::App* level = selected_by_words(top, words, i);
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (!looks_like_option(*level, word)) continue;
    const auto equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      const CLI::Option* opt = level->get_option_no_throw(word.substr(0, equals));
      if (opt != nullptr && is_flag(*opt)) return word.substr(2, equals - 2);
    }
    if (takes_next_word(*level, word)) ++i;
  }
  return std::nullopt;
}

// The parse result of one level, seen through `Matches`.
class AppMatches final : public Matches {
 public:
  explicit AppMatches(const CLI::App& app) : app_(app) {
    if (const CLI::App* sub = selected_command(app)) child_ = std::make_unique<AppMatches>(*sub);
  }

  std::optional<std::string> subcommand_name() const override {
    if (!child_) return std::nullopt;
    return child_->app_.get_name();
  }
  const Matches* subcommand() const override { return child_.get(); }

  std::optional<std::vector<std::string>> values(std::string_view id) const override {
    const CLI::Option* opt = app_.get_option_no_throw(value_name(id));
    if (opt == nullptr || !opt->get_positional()) opt = app_.get_option_no_throw(long_name(id));
    if (opt == nullptr) return std::nullopt;
    if (is_flag(*opt)) {
      return std::vector<std::string>{opt->count() > 0 ? "true" : "false"};
    }
    if (opt->count() > 0) return opt->results();
    if (!opt->get_default_str().empty()) return std::vector<std::string>{opt->get_default_str()};
    return std::nullopt;
  }

 private:
  const CLI::App& app_;
  std::unique_ptr<AppMatches> child_;
};

// ---------------------------------------------------------------------------
// Rendering.

ParseStop stop(ParseStop::Kind kind, std::string text) {
  return ParseStop{.kind = kind, .text = std::move(text)};
}

// The text the library renders for an error (or a help or version request)
// against the tree.
std::string render(const CLI::App& app, const CLI::Error& error) {
  std::ostringstream out;
  std::ostringstream err;
  app.exit(error, out, err);
  return out.str() + err.str();
}

// The help page of one level, named by the path of command words above it.
// (The library's own entry would show the page of a selected subcommand
// instead, and `help` itself is selected when it asks for a page.)
std::string help_of(const CLI::App& level, const std::string& path) {
  std::string name = path.empty() ? level.get_name() : path + " " + level.get_name();
  return level.get_formatter()->make_help(&level, name, CLI::AppFormatMode::Normal);
}

// The help page that `kiv help WORDS...` asks for.
Result<std::string, std::string> help_for_words(const CLI::App& top,
                                                const std::vector<std::string>& words) {
  const CLI::App* level = &top;
  std::string path;
  for (const std::string& word : words) {
    const CLI::App* sub = find_command(*level, word);
    if (sub == nullptr) return Err{"the subcommand '" + word + "' wasn't recognized"};
    path += path.empty() ? level->get_name() : " " + level->get_name();
    level = sub;
  }
  return help_of(*level, path);
}

// After a refused requirement: the help of the level that got a command
// word but no subcommand. `kiv live` alone shows the help of `live` rather
// than an error.
std::optional<std::string> help_for_missing_subcommand(const CLI::App& top) {
  const CLI::App* level = &top;
  std::string path;
  while (const CLI::App* sub = selected_command(*level)) {
    path += path.empty() ? level->get_name() : " " + level->get_name();
    level = sub;
  }
  if (level->get_require_subcommand_min() == 0 || selected_command(*level) != nullptr) {
    return std::nullopt;
  }
  return help_of(*level, path);
}

CLI::ParseError as_parser_error(const ConversionError& error) {
  switch (error.kind) {
    case ConversionErrorKind::UnrecognizedSubcommand:
      return CLI::ExtrasError(error.message, CLI::ExitCodes::ExtrasError);
    case ConversionErrorKind::InvalidValue:
      return CLI::ConversionError(error.message, CLI::ExitCodes::ConversionError);
    case ConversionErrorKind::MissingSubcommand:
    case ConversionErrorKind::MissingRequiredArgument:
      break;
  }
  return CLI::RequiredError(error.message, CLI::ExitCodes::RequiredError);
}

Result<Cli, ParseStop> parse_words(CommandTree& tree, std::vector<std::string> words) {
  CLI::App& app = tree.app();
  mark_trailing_words(app, words);
  const std::optional<std::string> flag_with_value = flag_given_a_value(app, words);
  std::reverse(words.begin(), words.end());  // the library takes the words last-first
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp& request) {
    return Err{stop(ParseStop::Kind::HelpRequested, render(app, request))};
  } catch (const CLI::CallForVersion& request) {
    return Err{stop(ParseStop::Kind::VersionRequested, render(app, request))};
  } catch (const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      // The library checks requirements before it looks for surplus words;
      // a word it could not place (an unknown command, say) is the real fault.
      if (app.remaining_size(true) != 0) {
        auto surplus = app.remaining(true);
        std::reverse(surplus.begin(), surplus.end());  // the error lists them last-first
        return Err{stop(ParseStop::Kind::UsageError, render(app, CLI::ExtrasError(surplus)))};
      }
      if (auto help = help_for_missing_subcommand(app)) {
        return Err{stop(ParseStop::Kind::MissingCommand, *help)};
      }
    }
    return Err{stop(ParseStop::Kind::UsageError, render(app, error))};
  }

  const CLI::App* selected = selected_command(app);
  if (selected != nullptr && selected->get_name() == HELP_COMMAND) {
    auto page = help_for_words(app, selected->get_option(value_name("command"))->results());
    if (!page) {
      return Err{stop(ParseStop::Kind::UsageError,
                      render(app, CLI::ExtrasError(page.error(), CLI::ExitCodes::ExtrasError)))};
    }
    return Err{stop(ParseStop::Kind::HelpRequested, std::move(page).value())};
  }

  if (flag_with_value) {
    return Err{stop(ParseStop::Kind::UsageError, render(app, CLI::ArgumentMismatch::FlagOverride(*flag_with_value)))};
  }

  AppMatches matches(app);
  auto cli = Cli::from_matches(matches);
  if (!cli) return Err{stop(ParseStop::Kind::UsageError, render(app, as_parser_error(cli.error())))};
  return std::move(cli).value();
}

// ---------------------------------------------------------------------------
// Plain lines of the table's commands, matched without building a tree:
// positionals, and the command's long options and flags each given at most
// once ("--name value" or "--name=value" for an option), no word empty or
// beginning with a dash but an option's own, every decimal value in range.
// Any other line (help, a refusal, a short option, "--") is left to the
// tree, which matches the plain lines the same way.

class TableMatches final : public Matches {
 public:
  explicit TableMatches(const ArgTable& table) : table_(table), given_(table.arg_count) {}

  std::optional<std::string> subcommand_name() const override { return std::nullopt; }
  const Matches* subcommand() const override { return nullptr; }
  std::optional<std::vector<std::string>> values(std::string_view id) const override {
    for (std::size_t i = 0; i < table_.arg_count; ++i) {
      const ArgSpec& arg = table_.args[i];
      if (arg.id != id) continue;
      if (arg.kind == ArgKind::Flag) return std::vector<std::string>{given_[i] ? "true" : "false"};
      if (given_[i]) return std::vector<std::string>{*given_[i]};
      if (arg.default_value != nullptr) return std::vector<std::string>{arg.default_value};
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Takes the words after the command name; false for a line left to the tree.
  bool match(const std::vector<std::string>& args, std::size_t first) {
    std::size_t next_positional = 0;
    for (std::size_t w = first; w < args.size(); ++w) {
      const std::string& word = args[w];
      if (word.empty()) return false;
      if (word[0] != '-') {
        if (!take_positional(next_positional, word)) return false;
        continue;
      }
      if (word.size() <= 2 || word[1] != '-') return false;
      const std::size_t equals = word.find('=');
      const std::string_view name = std::string_view(word).substr(0, equals);
      const std::optional<std::size_t> at = option_named(name);
      if (!at || given_[*at]) return false;
      const ArgSpec& arg = table_.args[*at];
      if (arg.kind == ArgKind::Flag) {
        if (equals != std::string::npos) return false;
        given_[*at] = "true";
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (w + 1 < args.size()) {
        value = args[++w];
      }
      if (value.empty() || value[0] == '-') return false;
      if (arg.decimal && !parse_decimal(value, std::numeric_limits<std::uint64_t>::max())) return false;
      given_[*at] = std::move(value);
    }
    for (std::size_t i = 0; i < table_.arg_count; ++i)
      if (table_.args[i].required && !given_[i]) return false;
    return true;
  }

 private:
  bool take_positional(std::size_t& next, const std::string& word) {
    for (; next < table_.arg_count; ++next)
      if (table_.args[next].kind == ArgKind::Positional) {
        given_[next++] = word;
        return true;
      }
    return false;
  }
  std::optional<std::size_t> option_named(std::string_view name) const {
    for (std::size_t i = 0; i < table_.arg_count; ++i) {
      const ArgSpec& arg = table_.args[i];
      if (arg.kind != ArgKind::Positional && long_name(arg.id) == name) return i;
    }
    return std::nullopt;
  }

  const ArgTable& table_;
  std::vector<std::optional<std::string>> given_;
};

// The top level of a quick match: it names the command.
class NamingMatches final : public Matches {
 public:
  explicit NamingMatches(const TableMatches& command, const char* name) : command_(command), name_(name) {}
  std::optional<std::string> subcommand_name() const override { return std::string(name_); }
  const Matches* subcommand() const override { return &command_; }
  std::optional<std::vector<std::string>> values(std::string_view) const override { return std::nullopt; }

 private:
  const TableMatches& command_;
  const char* name_;
};

std::optional<Cli> quick_parse(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const CommandPart* part = part_named(args[1]);
  if (part == nullptr || part->table == nullptr) return std::nullopt;
  TableMatches own(*part->table);
  if (!own.match(args, 2)) return std::nullopt;
  auto cli = Cli::from_matches(NamingMatches(own, part->name));
  if (!cli) return std::nullopt;
  return std::move(cli).value();
}

}  // namespace

Result<Cli, ParseStop> parse_command_line(const std::vector<std::string>& args) {
  // Every start parses its line, and building the whole tree is most of a
  // short command's own work: the part of the command named first is enough
  // for a line that parses. Any other outcome (help, a usage error) is
  // rendered against the whole tree, so that its text names every command
  // as it always has.
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V"))
    return Err{stop(ParseStop::Kind::VersionRequested, version_line() + "\n")};
  if (auto cli = quick_parse(args)) return std::move(*cli);
  if (args.size() >= 2)
    if (const CommandPart* part = part_named(args[1])) {
      try {
        CommandTree tree(part);
        auto cli = parse_words(tree, std::vector<std::string>(args.begin() + 1, args.end()));
        if (cli) return cli;
      } catch (const std::exception&) {
        // The whole tree below reports it.
      }
    }
  return parse_with_whole_tree(args);
}

Result<Cli, ParseStop> parse_with_whole_tree(const std::vector<std::string>& args) {
  try {
    CommandTree tree;
    if (args.size() <= 1) {
      return Err{stop(ParseStop::Kind::MissingCommand, tree.app().help())};
    }
    return parse_words(tree, std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const std::exception& e) {
    // The library reports a broken tree or a failed allocation by throwing;
    // neither may leave this module as an exception.
    return Err{stop(ParseStop::Kind::UsageError, std::string("kiv: ") + e.what() + "\n")};
  }
}

std::string top_level_help() {
  try {
    CommandTree tree;
    return tree.app().help();
  } catch (const std::exception& e) {
    return std::string("kiv: ") + e.what() + "\n";
  }
}

}  // namespace kiv::cli
