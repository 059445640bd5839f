/*
 * Tests should_emit_sync_prompt against a table of settings, times and gh availability. It also
 * checks the fixed block from build_sync_prompt_block: its wrapping tags, its body length and the
 * choices it names.
 */
#include "live/sync_offer.hpp"

#include <gmock/gmock.h>

namespace kiv {
namespace {

using ::testing::HasSubstr;

TEST(SyncOfferTest, WhenTheOfferIsDue) {
  struct Case {
    const char* name;
    SyncSettings settings;
    std::string now;
    bool gh;
    bool due;
  };
  // Builds settings from a state and optional remind-after and last-prompted timestamps.
  const auto with = [](SyncState state, std::optional<std::string> remind = std::nullopt,
                       std::optional<std::string> prompted = std::nullopt) {
    SyncSettings s;
    s.state = state;
    s.remind_after_ts = std::move(remind);
    s.last_prompted_ts = std::move(prompted);
    return s;
  };
  const std::string now = "2026-05-27T12:00:00Z";
  // Unset is due only with gh present and the last offer at least 12 hours back: 12h is due, 11h
  // is not. Remind-later is due once its time is at or before now, or when it has no time.
  // Enabled, declined and failing are not due here.
  const Case cases[] = {
      {"unset", with(SyncState::Unset), now, true, true},
      {"unset without gh", with(SyncState::Unset), now, false, false},
      {"unset, offered 11h ago", with(SyncState::Unset, {}, "2026-05-27T01:00:00Z"), now, true, false},
      {"unset, offered 12h ago", with(SyncState::Unset, {}, "2026-05-27T00:00:00Z"), now, true, true},
      {"remind later, not yet", with(SyncState::RemindLater, "2026-05-27T12:00:01Z"), now, true, false},
      {"remind later, passed", with(SyncState::RemindLater, "2026-05-27T00:00:00Z"), now, true, true},
      {"remind later, equal", with(SyncState::RemindLater, now), now, true, true},
      {"remind later, no time", with(SyncState::RemindLater), now, true, true},
      {"enabled", with(SyncState::Enabled), now, true, false},
      {"declined", with(SyncState::Declined), now, true, false},
      {"failing", with(SyncState::Failing), now, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_emit_sync_prompt(c.settings, c.now, c.gh), c.due) << c.name;
}

TEST(SyncOfferTest, TheBlock) {
  const std::string block = build_sync_prompt_block();
  EXPECT_TRUE(block.starts_with("<qor-psyche-sync-prompt>\n  <instructions>\n"));
  EXPECT_TRUE(block.ends_with("\n  </instructions>\n</qor-psyche-sync-prompt>"));
  // The lengths come from string_views of the same literals, so 1255 counts only the body between
  // the wrapping tags.
  const std::size_t head = std::string_view("<qor-psyche-sync-prompt>\n  <instructions>\n").size();
  const std::size_t tail = std::string_view("\n  </instructions>\n</qor-psyche-sync-prompt>").size();
  EXPECT_EQ(block.size() - head - tail, 1255u);
  for (const char* part : {"\"Enable now\"", "\"No, never\"", "\"Remind me in 12h\"", "/psyche-sync-setup",
                           "declined", "defer"})
    EXPECT_THAT(block, HasSubstr(part));
  EXPECT_THAT(block, ::testing::Not(HasSubstr("hookSpecificOutput")));
}

}  // namespace
}  // namespace kiv
