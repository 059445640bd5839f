#pragma once
// The one-time primer: after the plugin is installed on a machine, the first
// prompt of a user's own session is offered a short getting-started guide
// through the `<qor-primer>` block.

#include <string>

namespace kiv {

// The block for the current version; plain text, no escape sequences.
std::string build_primer_body();

}  // namespace kiv
