#pragma once
// A commune: a context update that a Self sends to its own Dazeza
// (`<self>-psyche`) as a commune envelope, to the Dazeza's listener when it
// is online, else into its spool. A commune that was stored moves the Self's
// commune cursor and marks the Self active in the project's agent list.

#include <string>
#include <string_view>

#include "args/commands.hpp"
#include "base/id_validate.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "store/stamp.hpp"

namespace kiv {

struct CommuneOutcome {
  std::string target;      // the Dazeza id
  bool delivered = false;  // its listener took the frame; false: spooled
};

// <EVENT type="commune" timestamp="<timestamp>"<stamp attributes>><body
// escaped></EVENT>; the timestamp is inserted as it is.
std::string compose_commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body);

// Errors: "empty commune body", "INVALID_ID:<self id>", "NO_PERCH:<psyche id>
// has no perch (start a live session first)", "COMMUNE_FAILED:<psyche id>
// (<why>)" when the envelope was neither sent nor stored (or is larger than
// a message may be); after an error neither the cursor nor the agent list
// has moved.
Result<CommuneOutcome, std::string> commune_result(const AgentId& self_id, std::string_view message);

// `live commune [SELF_ID]`: the body from standard input, read once the id
// is settled; "✔ COMMUNE:<psyche id> delivered" (or "spooled").
ExitStatus run_live_commune(const cli::LiveCommands::Commune& command);

}  // namespace kiv
