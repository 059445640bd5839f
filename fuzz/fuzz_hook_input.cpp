// The hook input Claude Code hands every hook, read through the field
// readers the handlers use: whatever the text, each read follows the one
// rule (a key read alone fails exactly when it fails among others, and gives
// the same value), a session id read is one the id check takes, and the
// input reads the same whether the plain reader or the library parses it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "hooks/auto_pick.hpp"
#include "transport/hook_output.hpp"

using namespace kiv;

namespace {

// Every key a handler reads: the session and the agent for all of them,
// the start's source (auto pick, re-entry), the notification's type (idle).
constexpr std::initializer_list<std::string_view> HANDLER_KEYS = {"session_id", "agent_type", "agent_id", "source",
                                                                  "notification_type"};

using Fields = std::optional<std::vector<std::optional<std::string>>>;

Fields all_fields(const HookInput& input) { return input.texts(HANDLER_KEYS); }

void check_reads(const HookInput& input) {
  const Fields all = all_fields(input);
  bool every_key_reads = true;
  std::size_t i = 0;
  for (std::string_view key : HANDLER_KEYS) {
    const auto one = input.text(key);
    every_key_reads = every_key_reads && one.has_value();
    if (all) FUZZ_CHECK(one.has_value() && *one == (*all)[i]);
    ++i;
  }
  FUZZ_CHECK(all.has_value() == every_key_reads);

  // Pairs as the handlers ask for them.
  const Fields start = input.texts({"source", "agent_type"});
  FUZZ_CHECK(start.has_value() == (input.text("source").has_value() && input.text("agent_type").has_value()));
  const AutoPickSourceInput pick = parse_auto_pick_source_input(input);
  if (start) {
    FUZZ_CHECK(pick.source == (*start)[0] && pick.agent_type == (*start)[1]);
  } else {
    FUZZ_CHECK(!pick.source && !pick.agent_type);
  }
  // The gates with no variable set and no perch attached: only a user's
  // fresh start is offered the picker.
  FUZZ_CHECK(should_emit_auto_pick(AutoPickEnvSnapshot{}, pick, false) ==
             (pick.source == "startup" && !pick.agent_type));
  FUZZ_CHECK(!should_emit_auto_pick(AutoPickEnvSnapshot{}, pick, true));

  const Fields agent = input.texts({"agent_type", "agent_id"});
  FUZZ_CHECK(input.is_agent_session() == (agent && ((*agent)[0] || (*agent)[1])));

  // A session id becomes a file name, an environment value and an argument.
  const auto session = input.session_id();
  if (session) {
    FUZZ_CHECK(validate_session_id(*session).ok());
    const auto written = input.text("session_id");
    FUZZ_CHECK(written && *written == *session);
  } else if (auto written = input.text("session_id"); written && *written) {
    FUZZ_CHECK(!validate_session_id(**written).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const HookInput hook = HookInput::from_text(input);
  FUZZ_CHECK(hook.empty() == (input.empty() || !is_valid_utf8(input)));
  if (!hook.empty()) FUZZ_CHECK(hook.text() == input);
  check_reads(hook);

  // The same object with one more member first, whose escaped key no plain
  // text holds: the library reads it, and every handler's key reads as
  // before.
  const std::size_t first = input.find_first_not_of(" \t\r\n", 1);
  if (input.starts_with('{') && first != std::string::npos && input[first] != '}') {
    const HookInput by_library = HookInput::from_text("{\"x\\u0041\":0," + input.substr(1));
    FUZZ_CHECK(all_fields(by_library) == all_fields(hook));
    check_reads(by_library);
  }
  return 0;
}
