#pragma once
// `live list-psyches`: the Dazeza of every Self that has a wrapper pid file
// or a Dazeza perch folder, one line each in id order:
// "<psyche id> pid=<n|-> alive=<yes|no> gen=<n|-> session=<uuid|->".

#include <string>
#include <string_view>
#include <vector>

#include "args/commands.hpp"
#include "base/stop.hpp"

namespace kiv {

// The listing's lines (each with its line feed), in id order.
Result<std::vector<std::string>, Stop> list_psyches();

ExitStatus run_live_list_psyches(const cli::LiveCommands::ListPsyches& command);

}  // namespace kiv
