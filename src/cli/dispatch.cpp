/*
 * Routes a parsed command to the module that runs it. run_command visits the variant in
 * Commands::value with Runner. Runner has one call operator per alternative, which forwards the
 * command record to that module's entry and returns its ExitStatus as is, so a Stop raised by the
 * command reaches the caller unchanged. The `live` alternative holds a second variant, which
 * Runner visits in turn with LiveRunner. std::visit needs an arm for every alternative, so adding
 * a command to either variant without an arm here fails to compile.
 */
#include "cli/dispatch.hpp"

#include <variant>

#include "commands/gsd_setup.hpp"
#include "commands/list.hpp"
#include "commands/new_alarm.hpp"
#include "commands/poll.hpp"
#include "commands/ring.hpp"
#include "commands/send.hpp"
#include "commands/stop_listener.hpp"
#include "commands/sync_pull.hpp"
#include "commands/whoami.hpp"
#include "doctor/cleanup.hpp"
#include "doctor/doctor.hpp"
#include "echo/echo_commune.hpp"
#include "hooks/idle.hpp"
#include "hooks/message_hook.hpp"
#include "hooks/resume.hpp"
#include "hooks/session_start.hpp"
#include "hooks/sync_setup_command.hpp"
#include "hooks/version_changelog.hpp"
#include "hooks/worker_perch.hpp"
#include "live/amend.hpp"
#include "live/boot_spine.hpp"
#include "live/clear_psyche.hpp"
#include "live/commune.hpp"
#include "live/context_payload.hpp"
#include "live/fork.hpp"
#include "live/list_psyches.hpp"
#include "live/live_stop.hpp"
#include "live/pick_spec.hpp"
#include "live/pulse_wait.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/wrapper/main_loop.hpp"
#include "live/wrapper/spine.hpp"
#include "live/wrapper/touch.hpp"

namespace kiv::cli {
namespace {

// One arm per `live` subcommand: the entry of the module that runs it.
struct LiveRunner {
  // Each arm passes the subcommand record by const reference. The module reads its fields, and the
  // status it returns goes back through Runner to run_command untouched.
  ExitStatus operator()(const LiveCommands::Start& c) const { return run_live_start(c); }
  ExitStatus operator()(const LiveCommands::Stop& c) const { return run_live_stop(c); }
  ExitStatus operator()(const LiveCommands::List& c) const { return run_live_list(c); }
  ExitStatus operator()(const LiveCommands::Commune& c) const { return run_live_commune(c); }
  ExitStatus operator()(const LiveCommands::PulseWait& c) const { return run_live_pulse_wait(c); }
  ExitStatus operator()(const LiveCommands::ListPsyches& c) const { return run_live_list_psyches(c); }
  ExitStatus operator()(const LiveCommands::PsycheDownload& c) const { return run_live_psyche_download(c); }
  ExitStatus operator()(const LiveCommands::ClearPsyche& c) const { return run_live_clear_psyche(c); }
  ExitStatus operator()(const LiveCommands::SuppressDrift& c) const { return run_live_suppress_drift(c); }
  ExitStatus operator()(const LiveCommands::Revive& c) const { return run_live_revive(c); }
  ExitStatus operator()(const LiveCommands::BootSpine& c) const { return run_live_boot_spine(c); }
  ExitStatus operator()(const LiveCommands::Signoff& c) const { return run_live_signoff(c); }
  ExitStatus operator()(const LiveCommands::AmendSignoff& c) const { return run_live_amend_signoff(c); }
  ExitStatus operator()(const LiveCommands::Fork& c) const { return run_live_fork(c); }
  ExitStatus operator()(const LiveCommands::PickSpec& c) const { return run_live_pick_spec(c); }
};

// One arm per top-level command, in the same way.
struct Runner {
  ExitStatus operator()(const Commands::Setup& c) const { return poll::run_setup(c); }
  ExitStatus operator()(const Commands::Poll& c) const { return poll::run_poll(c); }
  ExitStatus operator()(const Commands::Send& c) const { return run_send(c); }
  ExitStatus operator()(const Commands::Ring& c) const { return run_ring(c); }
  ExitStatus operator()(const Commands::List& c) const { return run_list(c); }
  // Whoami's parameter is unnamed because its entry takes no arguments. The same holds for the
  // other arms with an unnamed record, such as GsdSetup, SessionResume and the hook handlers.
  ExitStatus operator()(const Commands::Whoami&) const { return run_whoami(); }
  ExitStatus operator()(const Commands::Stop& c) const { return run_stop(c); }
  ExitStatus operator()(const Commands::CleanupSession& c) const { return doctor::run_cleanup_session(c); }
  ExitStatus operator()(const Commands::GsdSetup&) const { return run_gsd_setup(); }
  ExitStatus operator()(const Commands::Reboot& c) const { return run_reboot(c); }
  ExitStatus operator()(const Commands::Signoff& c) const { return run_signoff(c); }
  ExitStatus operator()(const Commands::Stash& c) const { return run_stash(c); }
  ExitStatus operator()(const Commands::Reply& c) const { return run_reply(c); }
  ExitStatus operator()(const Commands::SessionResume&) const { return run_session_resume(); }
  ExitStatus operator()(const Commands::PluginSessionStart&) const { return run_plugin_session_start(); }
  // The async pull gets only the record's agent and project fields, not the whole record.
  // `project` may be absent, since the parse marks only `--agent` as required.
  ExitStatus operator()(const Commands::SyncPullAsync& c) const { return run_sync_pull_async(c.agent, c.project); }
  // One command has two entries. The `--disable` flag, read here as c.disable, picks
  // run_sync_disable; without it, run_sync_setup runs. Either way the status is returned as given.
  ExitStatus operator()(const Commands::PsycheSyncSetup& c) const {
    return c.disable ? run_sync_disable() : run_sync_setup();
  }
  // A nested visit. For example, `kiv live start x` arrives as Live holding LiveCommands::Start,
  // and LiveRunner sends it to run_live_start. The parse requires exactly one `live` subcommand.
  ExitStatus operator()(const Commands::Live& live) const {
    return std::visit(LiveRunner{}, live.command.value);
  }
  ExitStatus operator()(const Commands::NewAlarm& c) const { return new_alarm::run_new_alarm(c); }
  // Only the `old` version string reaches the entry; it is the one positional that version-remind
  // requires.
  ExitStatus operator()(const Commands::VersionRemind& c) const { return run_version_remind(c.old); }
  ExitStatus operator()(const Commands::HookSubagentStart&) const { return run_hook_subagent_start(); }
  ExitStatus operator()(const Commands::HookSubagentStop&) const { return run_hook_subagent_stop(); }
  ExitStatus operator()(const Commands::ListWorking& c) const { return run_list_working(c); }
  ExitStatus operator()(const Commands::PsycheWrapper& c) const { return wrapper::run_psyche_wrapper(c); }
  ExitStatus operator()(const Commands::SpineWrapper& c) const { return wrapper::run_spine_wrapper(c); }
  ExitStatus operator()(const Commands::TouchWrapper& c) const { return wrapper::run_touch_wrapper(c); }
  ExitStatus operator()(const Commands::HookCheck&) const { return run_hook_check(); }
  ExitStatus operator()(const Commands::HookIdle&) const { return run_hook_idle(); }
  ExitStatus operator()(const Commands::HookPrompt&) const { return run_hook_prompt(); }
  ExitStatus operator()(const Commands::Doctor& c) const { return doctor::run_doctor_command(c); }
  ExitStatus operator()(const Commands::EchoCommune& c) const { return run_echo_commune(c); }
};

}  // namespace

// Nothing is caught here. run_main calls this inside a try that catches std::exception and prints
// it with status 1. When the returned status holds a Stop instead of a value, run_main prints the
// stop's message and also exits 1.
ExitStatus run_command(const Commands& command) { return std::visit(Runner{}, command.value); }

}  // namespace kiv::cli
