/*
 * Builds the one-time primer block that the prompt hook offers after a new installation. It is a
 * fixed instruction text, with current_version() stamped into its version element.
 */
#include "hooks/primer.hpp"

#include <fmt/format.h>

#include "hooks/current_version.hpp"

namespace kiv {

std::string build_primer_body() {
  // The version is the only value substituted; the literal holds no other braces, so fmt keeps the
  // rest as it stands. The text tells the session to ask a two-option question with verbatim
  // labels. On "Yes", the session prints the guide unchanged inside a code block; on "Skip", it
  // gives a one-sentence acknowledgment. Either way, it must never offer the primer again.
  return fmt::format(
      "<qor-primer>\n"
      "  <version>{}</version>\n"
      "  <instructions>\n"
      "The QOR plugin was just installed on this machine. This is a one-time primer prompt.\n"
      "\n"
      "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):\n"
      "  1. \"Yes\" — show the primer\n"
      "  2. \"Skip\" — skip the primer\n"
      "\n"
      "Question wording (verbatim): \"The QOR plugin is installed! Do you want a brief primer?\"\n"
      "\n"
      "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code block to "
      "preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the "
      "steps, do NOT change the slash command names:\n"
      "\n"
      "--- QOR Getting Started ---\n"
      "1. Start a live agent: Call `/live` in any session\n"
      "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.\n"
      "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens "
      "routinely in the background, too\n"
      "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have "
      "your live agent do it!\n"
      "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the "
      "live agent's background \"psyche\" will capture everything from before the session ended\n"
      "\n"
      "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and continue with "
      "whatever the user does next.\n"
      "\n"
      "Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever "
      "after this invocation.\n"
      "  </instructions>\n"
      "</qor-primer>",
      current_version());
}

}  // namespace kiv
