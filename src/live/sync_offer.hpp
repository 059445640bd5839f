#pragma once
// The offer of cross-machine sync: a `<qor-psyche-sync-prompt>` block sent
// as a message to a live Self, which tells Claude to ask the user whether to
// enable sync. It is due while the user has not answered, at most once per
// SYNC_OFFER_REPEAT_AFTER, and only where `gh` is installed.

#include <chrono>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "store/sync_settings.hpp"

namespace kiv {

// The sender the offer's message carries.
inline constexpr std::string_view SYNC_OFFER_SENDER = "sync-offer";
// An unanswered offer ("unset") comes back no sooner than this.
inline constexpr std::chrono::hours SYNC_OFFER_REPEAT_AFTER{12};

std::string build_sync_prompt_block();

// Whether the offer is due at `now` (UTC RFC 3339): "unset" when it was
// never made or was made SYNC_OFFER_REPEAT_AFTER ago or longer;
// "remind-later" once `remind_after_ts` has come (at once without it); never
// for the other states, nor without `gh`.
bool should_emit_sync_prompt(const SyncSettings& settings, std::string_view now, bool gh_present);

enum class SyncOfferOutcome { NotDue, Delivered, Failed };

// Sends the offer to the live Self `perch_id` when it is due, and records
// when it was made. `gh` is probed only when the settings leave it due.
SyncOfferOutcome deliver_sync_prompt_to_perch(const PerchId& perch_id);

}  // namespace kiv
