#include "store/gh.hpp"

#include "platform/deadline_scale.hpp"
#include "platform/spawn.hpp"

namespace kiv {
namespace {

// What gh prints is read as a whole; a reply larger than this is no answer
// the program looks for.
constexpr std::size_t GH_OUTPUT_MAX_BYTES = 1 << 20;

}  // namespace

Result<platform::ChildResult, platform::SpawnError> run_gh(const std::vector<std::string>& args,
                                                           std::chrono::milliseconds deadline) {
  platform::ChildSpec spec;
  spec.program = "gh";
  spec.args = args;
  // No question may wait on a person, no colour may enter a parsed answer,
  // and no check for a newer gh may delay or pad one.
  spec.env = {{"GH_PROMPT_DISABLED", "1"}, {"NO_COLOR", "1"}, {"GH_NO_UPDATE_NOTIFIER", "1"}};
  spec.timeout = platform::scaled_deadline(deadline);
  spec.max_out_bytes = GH_OUTPUT_MAX_BYTES;
  spec.max_err_bytes = GH_OUTPUT_MAX_BYTES;
  set_no_window(spec);
  return platform::run_child(spec);
}

}  // namespace kiv
