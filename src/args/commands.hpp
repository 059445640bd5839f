/*
 * Declares the command-line records and the three holders that carry them. LiveCommands holds a
 * variant of the `live` subcommands. Commands holds a variant of the top-level commands, one of
 * which, Live, embeds a LiveCommands. Cli holds an optional Commands. The from_matches functions
 * turn a parser's match result into these holders, going one level down per subcommand, while the
 * describe functions render them back as text and the two argument builders write command lines
 * that PsycheWrapper and EchoCommune read back.
 */
#pragma once
// The typed result of one command-line parse: one plain record per command
// and `live` subcommand, whose fields are the command's arguments in
// argument order. Command bodies take their record; this header stays free of
// any parser library so that every module may include it.
//
// Each record carries its own NAME (for the diagnostic rendering), the
// COMMAND word that selects it, and `fields`, which hands each field with its
// name to a visitor in argument order. The parse conversion and the rendering
// both walk the records through `fields`, so a field is declared once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"

namespace kiv::cli {

// Only declared, so this header need not include the parser; from_matches takes it by reference.
class Matches;

// Each kind names the conversion step that failed, and the message carries the offending name or
// value.
enum class ConversionErrorKind {
  // Also raised when the match result has a subcommand name but no nested match result.
  MissingSubcommand,
  // The subcommand name equals no COMMAND in the variant being filled.
  UnrecognizedSubcommand,
  // A plain string, bool or unsigned field had no value; optional and list fields never raise
  // this.
  MissingRequiredArgument,
  // A number field whose text is not a number; the parser's own checks make
  // this unreachable, it only keeps a mismatch from passing silently.
  InvalidValue,
};

// A match result that does not fit the records.
struct ConversionError {
  // A value-initialized error reads as MissingSubcommand with an empty message.
  ConversionErrorKind kind = ConversionErrorKind::MissingSubcommand;
  std::string message{};
};

// The records are defined in namespaces and named again inside
// `LiveCommands` and `Commands` (`Commands::Poll`): a record defined inside
// its holder would still be incomplete where the holder's variant needs it.
namespace live_commands {
// id is required, while an absent period stays empty rather than zero; pulse_psyche, as a bool,
// still needs a word in the match result.
struct Start {
  static constexpr std::string_view NAME = "Start";
  static constexpr std::string_view COMMAND = "start";
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  // R is deduced as Start or const Start, so f receives each field as a mutable reference while
  // filling and as a const one while rendering.
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("period", r.period);
    f("pulse_psyche", r.pulse_psyche);
  }
  // Compares members in declaration order, which the holders' own defaulted comparison relies on.
  bool operator==(const Start&) const = default;
};
// id is optional, so Stop converts even when no id is given and all reads false.
struct Stop {
  static constexpr std::string_view NAME = "Stop";
  static constexpr std::string_view COMMAND = "stop";
  std::optional<std::string> id{};
  bool all = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("all", r.all);
  }
  bool operator==(const Stop&) const = default;
};
// Same fields and COMMAND as commands::List but a distinct type, so each appears once in its own
// variant.
struct List {
  static constexpr std::string_view NAME = "List";
  static constexpr std::string_view COMMAND = "list";
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("all", r.all);
    f("offline", r.offline);
    f("here", r.here);
    f("verbose", r.verbose);
  }
  bool operator==(const List&) const = default;
};
// self_id stays empty when no value is given.
struct Commune {
  static constexpr std::string_view NAME = "Commune";
  static constexpr std::string_view COMMAND = "commune";
  std::optional<std::string> self_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
  }
  bool operator==(const Commune&) const = default;
};
// seconds is required and must parse as an unsigned 64-bit decimal, else conversion fails with
// InvalidValue.
struct PulseWait {
  static constexpr std::string_view NAME = "PulseWait";
  static constexpr std::string_view COMMAND = "pulse-wait";
  std::uint64_t seconds = 0;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("seconds", r.seconds);
  }
  bool operator==(const PulseWait&) const = default;
};
// No fields, so once this is selected its conversion cannot fail, and it renders as ListPsyches
// alone.
struct ListPsyches {
  static constexpr std::string_view NAME = "ListPsyches";
  static constexpr std::string_view COMMAND = "list-psyches";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const ListPsyches&) const = default;
};
struct PsycheDownload {
  static constexpr std::string_view NAME = "PsycheDownload";
  static constexpr std::string_view COMMAND = "psyche-download";
  std::optional<std::string> self_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
  }
  bool operator==(const PsycheDownload&) const = default;
};
struct ClearPsyche {
  static constexpr std::string_view NAME = "ClearPsyche";
  static constexpr std::string_view COMMAND = "clear-psyche";
  std::optional<std::string> self_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
  }
  bool operator==(const ClearPsyche&) const = default;
};
// Both words are required; if both are missing, only self_id, which comes first, is reported.
struct SuppressDrift {
  static constexpr std::string_view NAME = "SuppressDrift";
  static constexpr std::string_view COMMAND = "suppress-drift";
  std::string self_id{};
  std::string project{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
    f("project", r.project);
  }
  bool operator==(const SuppressDrift&) const = default;
};
// Same fields and order as Start, under its own COMMAND.
struct Revive {
  static constexpr std::string_view NAME = "Revive";
  static constexpr std::string_view COMMAND = "revive";
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("period", r.period);
    f("pulse_psyche", r.pulse_psyche);
  }
  bool operator==(const Revive&) const = default;
};
struct BootSpine {
  static constexpr std::string_view NAME = "BootSpine";
  static constexpr std::string_view COMMAND = "boot-spine";
  std::string id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
  }
  bool operator==(const BootSpine&) const = default;
};
// Unlike the top-level Signoff, this one also takes an optional message.
struct Signoff {
  static constexpr std::string_view NAME = "Signoff";
  static constexpr std::string_view COMMAND = "signoff";
  std::string id{};
  std::optional<std::string> has_psyche{};
  std::optional<std::string> message{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("has_psyche", r.has_psyche);
    f("message", r.message);
  }
  bool operator==(const Signoff&) const = default;
};
// message collects every value given for its id, in order, for example ["two", "words"]; with
// none, it stays empty without error.
struct AmendSignoff {
  static constexpr std::string_view NAME = "AmendSignoff";
  static constexpr std::string_view COMMAND = "amend-signoff";
  std::string self_id{};
  std::vector<std::string> message{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
    f("message", r.message);
  }
  bool operator==(const AmendSignoff&) const = default;
};
// src and new_id are both required; a failure on src is the one kept even if new_id is also
// missing.
struct Fork {
  static constexpr std::string_view NAME = "Fork";
  static constexpr std::string_view COMMAND = "fork";
  std::string src{};
  std::string new_id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("src", r.src);
    f("new_id", r.new_id);
    f("period", r.period);
    f("pulse_psyche", r.pulse_psyche);
  }
  bool operator==(const Fork&) const = default;
};
// resolve stays empty when absent.
struct PickSpec {
  static constexpr std::string_view NAME = "PickSpec";
  static constexpr std::string_view COMMAND = "pick-spec";
  std::optional<std::string> resolve{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("resolve", r.resolve);
  }
  bool operator==(const PickSpec&) const = default;
};
}  // namespace live_commands

// Every alternative type appears once, as std::in_place_type construction requires. Selection
// takes the first COMMAND match in this order.
struct LiveCommands {
  using Start = live_commands::Start;
  using Stop = live_commands::Stop;
  using List = live_commands::List;
  using Commune = live_commands::Commune;
  using PulseWait = live_commands::PulseWait;
  using ListPsyches = live_commands::ListPsyches;
  using PsycheDownload = live_commands::PsycheDownload;
  using ClearPsyche = live_commands::ClearPsyche;
  using SuppressDrift = live_commands::SuppressDrift;
  using Revive = live_commands::Revive;
  using BootSpine = live_commands::BootSpine;
  using Signoff = live_commands::Signoff;
  using AmendSignoff = live_commands::AmendSignoff;
  using Fork = live_commands::Fork;
  using PickSpec = live_commands::PickSpec;

  using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, PsycheDownload,
                               ClearPsyche, SuppressDrift, Revive, BootSpine, Signoff,
                               AmendSignoff, Fork, PickSpec>;
  // Default-constructs to a Start record, the first alternative.
  Variant value{};

  // The record of the subcommand that the match result of `live` selects.
  static Result<LiveCommands, ConversionError> from_matches(const Matches& matches);

  // Equal when both hold the same alternative with equal fields.
  bool operator==(const LiveCommands&) const = default;
};

namespace commands {
// id and mode are both required strings.
struct Setup {
  static constexpr std::string_view NAME = "Setup";
  static constexpr std::string_view COMMAND = "setup";
  std::string id{};
  std::string mode{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("mode", r.mode);
  }
  bool operator==(const Setup&) const = default;
};
// id, mode, timeout and the four flags are required, while session_id, pulse_interval and parent
// may be absent.
struct Poll {
  static constexpr std::string_view NAME = "Poll";
  static constexpr std::string_view COMMAND = "poll";
  std::string id{};
  std::string mode{};
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 0;  // milliseconds
  std::optional<std::string> session_id{};
  std::optional<std::uint64_t> pulse_interval{};  // seconds
  std::optional<std::string> parent{};
  bool once = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("mode", r.mode);
    f("setup", r.setup);
    f("live", r.live);
    f("psyche", r.psyche);
    f("timeout", r.timeout);
    f("session_id", r.session_id);
    f("pulse_interval", r.pulse_interval);
    f("parent", r.parent);
    f("once", r.once);
  }
  bool operator==(const Poll&) const = default;
};
// target is required; from and reply_to may be absent, and deferred needs a word like any flag.
struct Send {
  static constexpr std::string_view NAME = "Send";
  static constexpr std::string_view COMMAND = "send";
  std::string target{};
  std::optional<std::string> from{};
  std::optional<std::string> reply_to{};
  bool deferred = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("target", r.target);
    f("from", r.from);
    f("reply_to", r.reply_to);
    f("deferred", r.deferred);
  }
  bool operator==(const Send&) const = default;
};
// target is required and from is optional.
struct Ring {
  static constexpr std::string_view NAME = "Ring";
  static constexpr std::string_view COMMAND = "ring";
  std::string target{};
  std::optional<std::string> from{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("target", r.target);
    f("from", r.from);
  }
  bool operator==(const Ring&) const = default;
};
struct List {
  static constexpr std::string_view NAME = "List";
  static constexpr std::string_view COMMAND = "list";
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("all", r.all);
    f("offline", r.offline);
    f("here", r.here);
    f("verbose", r.verbose);
  }
  bool operator==(const List&) const = default;
};
// No fields; it renders as Whoami alone.
struct Whoami {
  static constexpr std::string_view NAME = "Whoami";
  static constexpr std::string_view COMMAND = "whoami";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const Whoami&) const = default;
};
struct Stop {
  static constexpr std::string_view NAME = "Stop";
  static constexpr std::string_view COMMAND = "stop";
  std::optional<std::string> id{};
  bool all = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("all", r.all);
  }
  bool operator==(const Stop&) const = default;
};
// session_id stays empty when absent.
struct CleanupSession {
  static constexpr std::string_view NAME = "CleanupSession";
  static constexpr std::string_view COMMAND = "cleanup-session";
  std::optional<std::string> session_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("session_id", r.session_id);
  }
  bool operator==(const CleanupSession&) const = default;
};
struct GsdSetup {
  static constexpr std::string_view NAME = "GsdSetup";
  static constexpr std::string_view COMMAND = "gsd-setup";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const GsdSetup&) const = default;
};
// id stays empty when absent.
struct Reboot {
  static constexpr std::string_view NAME = "Reboot";
  static constexpr std::string_view COMMAND = "reboot";
  std::optional<std::string> id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
  }
  bool operator==(const Reboot&) const = default;
};
// Same shape as Stash but a distinct type, so the variant can hold both.
struct Signoff {
  static constexpr std::string_view NAME = "Signoff";
  static constexpr std::string_view COMMAND = "signoff";
  std::string id{};
  std::optional<std::string> has_psyche{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("has_psyche", r.has_psyche);
  }
  bool operator==(const Signoff&) const = default;
};
struct Stash {
  static constexpr std::string_view NAME = "Stash";
  static constexpr std::string_view COMMAND = "stash";
  std::string id{};
  std::optional<std::string> has_psyche{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("id", r.id);
    f("has_psyche", r.has_psyche);
  }
  bool operator==(const Stash&) const = default;
};
// sender is required and my_id is optional.
struct Reply {
  static constexpr std::string_view NAME = "Reply";
  static constexpr std::string_view COMMAND = "reply";
  std::string sender{};
  std::optional<std::string> my_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("sender", r.sender);
    f("my_id", r.my_id);
  }
  bool operator==(const Reply&) const = default;
};
struct SessionResume {
  static constexpr std::string_view NAME = "SessionResume";
  static constexpr std::string_view COMMAND = "session-resume";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const SessionResume&) const = default;
};
struct PluginSessionStart {
  static constexpr std::string_view NAME = "PluginSessionStart";
  static constexpr std::string_view COMMAND = "plugin-session-start";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const PluginSessionStart&) const = default;
};
// agent is required and project is optional.
struct SyncPullAsync {
  static constexpr std::string_view NAME = "SyncPullAsync";
  static constexpr std::string_view COMMAND = "sync-pull-async";
  std::string agent{};
  std::optional<std::string> project{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("agent", r.agent);
    f("project", r.project);
  }
  bool operator==(const SyncPullAsync&) const = default;
};
// disable needs a word in the match result, and only "true" sets it.
struct PsycheSyncSetup {
  static constexpr std::string_view NAME = "PsycheSyncSetup";
  static constexpr std::string_view COMMAND = "psyche-sync-setup";
  bool disable = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("disable", r.disable);
  }
  bool operator==(const PsycheSyncSetup&) const = default;
};
// Its one field is filled by a nested conversion of the `live` level, so a missing or unknown live
// subcommand fails the whole command.
struct Live {
  static constexpr std::string_view NAME = "Live";
  static constexpr std::string_view COMMAND = "live";
  // Holds a Start record until it is filled.
  LiveCommands command{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("command", r.command);
  }
  bool operator==(const Live&) const = default;
};
struct NewAlarm {
  static constexpr std::string_view NAME = "NewAlarm";
  static constexpr std::string_view COMMAND = "new-alarm";
  std::string self_id{};
  std::string time_spec{};
  // The path as the command line gave it, in UTF-8: it becomes a path
  // where the command reads the file.
  std::optional<std::string> message_file{};
  // Every value given for message, in order; empty when none.
  std::vector<std::string> message{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
    f("time_spec", r.time_spec);
    f("message_file", r.message_file);
    f("message", r.message);
  }
  bool operator==(const NewAlarm&) const = default;
};
// old is a required string.
struct VersionRemind {
  static constexpr std::string_view NAME = "VersionRemind";
  static constexpr std::string_view COMMAND = "version-remind";
  std::string old{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("old", r.old);
  }
  bool operator==(const VersionRemind&) const = default;
};
struct HookSubagentStart {
  static constexpr std::string_view NAME = "HookSubagentStart";
  static constexpr std::string_view COMMAND = "hook-subagent-start";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const HookSubagentStart&) const = default;
};
struct HookSubagentStop {
  static constexpr std::string_view NAME = "HookSubagentStop";
  static constexpr std::string_view COMMAND = "hook-subagent-stop";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const HookSubagentStop&) const = default;
};
// self_id stays empty when absent.
struct ListWorking {
  static constexpr std::string_view NAME = "ListWorking";
  static constexpr std::string_view COMMAND = "list-working";
  std::optional<std::string> self_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
  }
  bool operator==(const ListWorking&) const = default;
};
// Read back from the words psyche_wrapper_args writes, in the same order.
struct PsycheWrapper {
  static constexpr std::string_view NAME = "PsycheWrapper";
  static constexpr std::string_view COMMAND = "_psyche-wrapper";
  std::string self_id{};
  std::uint64_t period = 0;  // seconds; 0 means no scheduled pulse
  // Converted with UINT32_MAX as the parse bound before narrowing; a larger value fails with
  // InvalidValue.
  std::uint32_t gen = 0;
  std::string session_name{};
  // The word "1" or "0"; only "1" turns the pulse gate on.
  std::string pulse_psyche{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("self_id", r.self_id);
    f("period", r.period);
    f("gen", r.gen);
    f("session_name", r.session_name);
    f("pulse_psyche", r.pulse_psyche);
  }
  bool operator==(const PsycheWrapper&) const = default;
};
// Two required ids, matching TouchWrapper's shape under its own COMMAND.
struct SpineWrapper {
  static constexpr std::string_view NAME = "SpineWrapper";
  static constexpr std::string_view COMMAND = "_spine-wrapper";
  std::string spine_id{};
  std::string touch_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("spine_id", r.spine_id);
    f("touch_id", r.touch_id);
  }
  bool operator==(const SpineWrapper&) const = default;
};
struct TouchWrapper {
  static constexpr std::string_view NAME = "TouchWrapper";
  static constexpr std::string_view COMMAND = "_touch-wrapper";
  std::string spine_id{};
  std::string touch_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("spine_id", r.spine_id);
    f("touch_id", r.touch_id);
  }
  bool operator==(const TouchWrapper&) const = default;
};
struct HookCheck {
  static constexpr std::string_view NAME = "HookCheck";
  static constexpr std::string_view COMMAND = "hook-check";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const HookCheck&) const = default;
};
struct HookIdle {
  static constexpr std::string_view NAME = "HookIdle";
  static constexpr std::string_view COMMAND = "hook-idle";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const HookIdle&) const = default;
};
struct HookPrompt {
  static constexpr std::string_view NAME = "HookPrompt";
  static constexpr std::string_view COMMAND = "hook-prompt";
  template <class R, class F>
  static void fields(R&, F&&) {}
  bool operator==(const HookPrompt&) const = default;
};
struct Doctor {
  static constexpr std::string_view NAME = "Doctor";
  static constexpr std::string_view COMMAND = "doctor";
  bool fix = false;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("fix", r.fix);
  }
  bool operator==(const Doctor&) const = default;
};
// The field order puts force, forward_to_self and source before the three positional words,
// matching the order in which echo_commune_args writes them.
struct EchoCommune {
  static constexpr std::string_view NAME = "EchoCommune";
  static constexpr std::string_view COMMAND = "_echo-commune";
  bool force = false;
  bool forward_to_self = false;
  std::optional<std::string> source{};  // "clear" or "compact" from the program's callers
  std::string session_uuid{};
  std::string self_id{};
  std::string psyche_id{};
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("force", r.force);
    f("forward_to_self", r.forward_to_self);
    f("source", r.source);
    f("session_uuid", r.session_uuid);
    f("self_id", r.self_id);
    f("psyche_id", r.psyche_id);
  }
  bool operator==(const EchoCommune&) const = default;
};
}  // namespace commands

// Alternatives are tried in this order during selection, and each type appears once.
// _psyche-wrapper and _echo-commune are the words the argument builders below write.
struct Commands {
  using Setup = commands::Setup;
  using Poll = commands::Poll;
  using Send = commands::Send;
  using Ring = commands::Ring;
  using List = commands::List;
  using Whoami = commands::Whoami;
  using Stop = commands::Stop;
  using CleanupSession = commands::CleanupSession;
  using GsdSetup = commands::GsdSetup;
  using Reboot = commands::Reboot;
  using Signoff = commands::Signoff;
  using Stash = commands::Stash;
  using Reply = commands::Reply;
  using SessionResume = commands::SessionResume;
  using PluginSessionStart = commands::PluginSessionStart;
  using SyncPullAsync = commands::SyncPullAsync;
  using PsycheSyncSetup = commands::PsycheSyncSetup;
  using Live = commands::Live;
  using NewAlarm = commands::NewAlarm;
  using VersionRemind = commands::VersionRemind;
  using HookSubagentStart = commands::HookSubagentStart;
  using HookSubagentStop = commands::HookSubagentStop;
  using ListWorking = commands::ListWorking;
  using PsycheWrapper = commands::PsycheWrapper;
  using SpineWrapper = commands::SpineWrapper;
  using TouchWrapper = commands::TouchWrapper;
  using HookCheck = commands::HookCheck;
  using HookIdle = commands::HookIdle;
  using HookPrompt = commands::HookPrompt;
  using Doctor = commands::Doctor;
  using EchoCommune = commands::EchoCommune;

  using Variant = std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession,
                               GsdSetup, Reboot, Signoff, Stash, Reply, SessionResume,
                               PluginSessionStart, SyncPullAsync, PsycheSyncSetup, Live, NewAlarm,
                               VersionRemind, HookSubagentStart, HookSubagentStop, ListWorking,
                               PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck, HookIdle,
                               HookPrompt, Doctor, EchoCommune>;
  // Default-constructs to a Setup record, the first alternative.
  Variant value{};

  // True exactly for the canonical names of the top-level commands (no
  // aliases, case-sensitive).
  static bool is_command_name(std::string_view name);
  // The record of the command that the top-level match result selects.
  static Result<Commands, ConversionError> from_matches(const Matches& matches);

  bool operator==(const Commands&) const = default;
};

// The whole command line: the command given, absent only when the arguments
// name none.
struct Cli {
  // Empty both when no subcommand was named and when the name is not a top-level COMMAND.
  std::optional<Commands> command{};

  // Never fails on a missing or unknown name; errors come only from converting a known command.
  static Result<Cli, ConversionError> from_matches(const Matches& matches);

  bool operator==(const Cli&) const = default;
};

// The words after the program of the runs the program starts of itself,
// each put together here alone, so that its starters cannot drift apart: a
// Dazeza wrapper (`live start`, a wrapper's successor) and an echo commune
// (the cadence, a control message, the orphan path).
std::vector<std::string> psyche_wrapper_args(const AgentId& self_id, std::uint64_t period, std::uint32_t gen,
                                             std::string_view session_name, bool pulse_psyche);
std::vector<std::string> echo_commune_args(std::string_view session_uuid, const AgentId& self_id,
                                           const PerchId& psyche_id, bool force, bool forward_to_self,
                                           const std::optional<std::string>& source);

// Diagnostic renderings: the record's name, then each field by name with its
// value, e.g. `Send { target: "bob", from: None, reply_to: None, deferred: false }`.
std::string describe(const Cli& cli);
// Nested records render inline, so a Cli rendering shows every level down to the live subcommand's
// fields.
std::string describe(const Commands& command);
std::string describe(const LiveCommands& command);

}  // namespace kiv::cli
