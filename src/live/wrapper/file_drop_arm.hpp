#pragma once
// The file-drop arm of the wrapper's loop: a commune or signoff file the
// Self dropped in its project, announced by the Self's listener as a
// file_drop event line.
//
// The wrapper is the only deleter of drop files, and deletes one only once
// the Dazeza has taken it in (its run ended with 0, a signoff's final
// session ran, or a signoff was blank), and only when the file is still the
// one it read: a drop the Self rewrote meanwhile stays for its own event.
// A path is accepted only as the Self's listener sends it: absolute and
// canonical, in a folder named ".claude", named `<self>-<kind>.md`; the file
// is opened without following a link and must be a regular file of at most
// DROP_FILE_MAX_BYTES.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "context/slice_router.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

inline constexpr std::size_t DROP_FILE_MAX_BYTES = std::size_t{4} << 20;

enum class FileDropOutcome {
  Miss,       // no file-drop event, or one refused: the next arm looks at the text
  Continue,   // dealt with: the next pass
  BreakLoop,  // a signoff has had its final turn: the loop ends
};

std::string_view outcome_name(FileDropOutcome outcome);

// How the arm acts, so that it can be driven without a whole wrapper.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) = 0;
  virtual void log_line(std::string_view line) = 0;
};

// Miss, silently, without a file_drop opener (letter case aside); Miss with
// two log lines (never the text itself) when the event does not parse; else
// what the dispatch gives.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg);

// The arm with the wrapper as its dispatcher.
FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view msg);

// Why the path of a drop of `kind` is refused for the Self `self_id`;
// absent when it is accepted.
std::optional<std::string> drop_path_refusal(std::string_view self_id, std::string_view kind, std::string_view path);

// Consumes one drop file: a refused path gives Miss and touches nothing; a
// missing or unreadable file, Continue; a blank signoff is deleted; a
// commune's tagged slices are routed directly, then the Dazeza is resumed
// with the commune envelope; a signoff written before this wrapper started
// is shared with the Dazeza; one written since is routed directly, gets the
// final session and gives BreakLoop.
FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind, std::string_view path);

// The subject of a routed commune: its first line with text, trimmed, cut to
// 80 characters; "commune-inbound" without one.
std::string commune_subject(std::string_view body);

// Routes the slices a commune body tags as "direct" writes with the trigger
// "commune-inbound"; absent, with nothing written, when it tags none.
std::optional<RouteOutcome> route_inbound_commune_body(const AgentId& self_id, std::string_view body,
                                                       std::string_view source);

}  // namespace kiv::wrapper
