/*
 * Decides whether the cross-machine sync offer is due and sends it. deliver_sync_prompt_to_perch
 * reads the sync settings and checks them against the current UTC time through due_by_settings.
 * Only after that does it probe for `gh`. It then delivers the block built from INSTRUCTIONS to
 * the perch and stamps last_prompted_ts in a fresh read of the settings. should_emit_sync_prompt
 * applies the same rule to given settings and a caller-supplied `gh` flag, and touches nothing.
 */
#include "live/sync_offer.hpp"

#include "platform/clock.hpp"
#include "store/sync.hpp"
#include "transport/delivery.hpp"

namespace kiv {
namespace {

// The text the receiving session is told to follow. build_sync_prompt_block wraps it unchanged
// between the prompt and instructions tags, so the option labels arrive verbatim.
constexpr std::string_view INSTRUCTIONS =
    "Render an AskUserQuestion offering cross-machine Dazeza context sync via a private GitHub repo "
    "(`qor-agent-storage`).\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line, e.g. \"Cross-machine Dazeza context sync "
    "via a private GitHub repo is available.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Enable now\" \u2014 On selection: run /psyche-sync-setup to configure the private GitHub repo and enable "
    "sync.\n"
    "\n"
    "  2. \"No, never\" \u2014 On selection: the sync is marked declined; you will not be re-prompted. Acknowledge "
    "briefly (\"OK, won't ask again.\") and continue with the user's prior intent. (The decline is recorded "
    "automatically by the sync state machine.)\n"
    "\n"
    "  3. \"Remind me in 12h\" \u2014 On selection: defer the offer. Acknowledge briefly (\"OK, I'll ask again "
    "later.\") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking) as \"Remind me in 12h\", and explicit refusals (no / never) as \"No, "
    "never\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Whether the settings leave the offer due at `now`, `gh` aside.
bool due_by_settings(const SyncSettings& settings, std::string_view now) {
  // Timestamps are compared as text, so `now` and the stored values must share one format for the
  // ordering to hold.
  switch (settings.state) {
    case SyncState::Unset:
      // An offer nobody answered yet comes back only after the pause, not at
      // every clear, compact and start.
      return !settings.last_prompted_ts ||
             now >= sync::schedule_next_retry(*settings.last_prompted_ts, SYNC_OFFER_REPEAT_AFTER);
    case SyncState::RemindLater: return !settings.remind_after_ts || now >= *settings.remind_after_ts;
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing: return false;
  }
  // Reached only for a state value outside the listed ones; such a state is never due.
  return false;
}

}  // namespace

std::string build_sync_prompt_block() {
  std::string block = "<qor-psyche-sync-prompt>\n  <instructions>\n";
  block.append(INSTRUCTIONS).append("\n  </instructions>\n</qor-psyche-sync-prompt>");
  return block;
}

bool should_emit_sync_prompt(const SyncSettings& settings, std::string_view now, bool gh_present) {
  return gh_present && due_by_settings(settings, now);
}

SyncOfferOutcome deliver_sync_prompt_to_perch(const PerchId& perch_id) {
  SyncSettings settings = read_sync_settings();
  const std::string now = platform::now_iso_utc();
  // The settings first: `gh` is looked for only when they leave the offer due.
  if (!due_by_settings(settings, now) || !sync::gh_present()) return SyncOfferOutcome::NotDue;
  // Validated once per process. If the constant does not validate, every call returns Failed
  // without delivering anything.
  static const auto sender = validate_perch_id(SYNC_OFFER_SENDER);
  if (!sender || deliver_to_perch(perch_id, *sender, build_sync_prompt_block()).outcome == DeliveryOutcome::Failed)
    return SyncOfferOutcome::Failed;
  // Read again: a sync run may have recorded an outcome meanwhile.
  settings = read_sync_settings();
  // The `now` taken before delivery is stored, not a later time. A failed write is not reported,
  // and the outcome stays Delivered.
  settings.last_prompted_ts = now;
  (void)write_sync_settings(settings);
  return SyncOfferOutcome::Delivered;
}

}  // namespace kiv
