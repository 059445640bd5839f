#pragma once
// The file-drop arm of the wrapper's loop: a commune or signoff file the
// Self dropped in its project, announced by the Self's listener.

#include <string_view>

#include "live/wrapper/state.hpp"

namespace kiv::wrapper {

enum class FileDropOutcome {
  Miss,       // no file-drop event: the next arm looks at the text
  Continue,   // dealt with: the next pass
  BreakLoop,  // a signoff has had its final turn: the loop ends
};

// This build takes no output for a file drop: Miss.
FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view output);

}  // namespace kiv::wrapper
