#include "cli/dispatch.hpp"

#include <cstdio>
#include <string>
#include <variant>

#include "store/sync.hpp"
#include "commands/gsd_setup.hpp"
#include "commands/list.hpp"
#include "commands/poll.hpp"
#include "commands/ring.hpp"
#include "commands/send.hpp"
#include "commands/stop.hpp"
#include "commands/whoami.hpp"

namespace kiv::cli {
namespace {

// One arm per `live` subcommand. An arm whose module has landed calls that
// module's entry with the record; the others stand in with not_available.
struct LiveRunner {
  int operator()(const LiveCommands::Start&) const { return not_available("live start"); }
  int operator()(const LiveCommands::Stop&) const { return not_available("live stop"); }
  int operator()(const LiveCommands::List& c) const { return run_live_list(c); }
  int operator()(const LiveCommands::Commune&) const { return not_available("live commune"); }
  int operator()(const LiveCommands::PulseWait&) const { return not_available("live pulse-wait"); }
  int operator()(const LiveCommands::ListPsyches&) const {
    return not_available("live list-psyches");
  }
  int operator()(const LiveCommands::PsycheDownload&) const {
    return not_available("live psyche-download");
  }
  int operator()(const LiveCommands::ClearPsyche&) const {
    return not_available("live clear-psyche");
  }
  int operator()(const LiveCommands::SuppressDrift&) const {
    return not_available("live suppress-drift");
  }
  int operator()(const LiveCommands::Revive&) const { return not_available("live revive"); }
  int operator()(const LiveCommands::BootSpine&) const { return not_available("live boot-spine"); }
  int operator()(const LiveCommands::Signoff&) const { return not_available("live signoff"); }
  int operator()(const LiveCommands::AmendSignoff&) const {
    return not_available("live amend-signoff");
  }
  int operator()(const LiveCommands::Fork&) const { return not_available("live fork"); }
  int operator()(const LiveCommands::PickSpec&) const { return not_available("live pick-spec"); }
};

// One arm per top-level command, in the same way.
struct Runner {
  int operator()(const Commands::Setup& c) const { return poll::run_setup(c); }
  int operator()(const Commands::Poll& c) const { return poll::run_poll(c); }
  int operator()(const Commands::Send& c) const { return run_send(c); }
  int operator()(const Commands::Ring& c) const { return run_ring(c); }
  int operator()(const Commands::List& c) const { return run_list(c); }
  int operator()(const Commands::Whoami&) const { return run_whoami(); }
  int operator()(const Commands::Stop& c) const { return run_stop(c); }
  int operator()(const Commands::CleanupSession&) const { return not_available("cleanup-session"); }
  int operator()(const Commands::GsdSetup&) const { return run_gsd_setup(); }
  int operator()(const Commands::Reboot& c) const { return run_reboot(c); }
  int operator()(const Commands::Signoff&) const { return not_available("signoff"); }
  int operator()(const Commands::Stash&) const { return not_available("stash"); }
  int operator()(const Commands::Reply& c) const { return run_reply(c); }
  int operator()(const Commands::SessionResume&) const { return not_available("session-resume"); }
  int operator()(const Commands::PluginSessionStart&) const {
    return not_available("plugin-session-start");
  }
  int operator()(const Commands::SyncPullAsync& c) const { return sync::run_sync_pull_async(c.agent, c.project); }
  int operator()(const Commands::PsycheSyncSetup&) const {
    return not_available("psyche-sync-setup");
  }
  int operator()(const Commands::Live& live) const {
    return std::visit(LiveRunner{}, live.command.value);
  }
  int operator()(const Commands::NewAlarm&) const { return not_available("new-alarm"); }
  int operator()(const Commands::VersionRemind&) const { return not_available("version-remind"); }
  int operator()(const Commands::HookSubagentStart&) const {
    return not_available("hook-subagent-start");
  }
  int operator()(const Commands::HookSubagentStop&) const {
    return not_available("hook-subagent-stop");
  }
  int operator()(const Commands::ListWorking& c) const { return run_list_working(c); }
  int operator()(const Commands::PsycheWrapper&) const { return not_available("_psyche-wrapper"); }
  int operator()(const Commands::SpineWrapper&) const { return not_available("_spine-wrapper"); }
  int operator()(const Commands::TouchWrapper&) const { return not_available("_touch-wrapper"); }
  int operator()(const Commands::HookCheck&) const { return not_available("hook-check"); }
  int operator()(const Commands::HookIdle&) const { return not_available("hook-idle"); }
  int operator()(const Commands::HookPrompt&) const { return not_available("hook-prompt"); }
  int operator()(const Commands::Doctor&) const { return not_available("doctor"); }
  int operator()(const Commands::EchoCommune&) const { return not_available("_echo-commune"); }
};

}  // namespace

int not_available(std::string_view command) {
  std::string line = "kiv: '" + std::string(command) + "' is not available in this build\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

int run_command(const Commands& command) { return std::visit(Runner{}, command.value); }

}  // namespace kiv::cli
