#pragma once
// The note a listener keeps in its perch folder while a message too long
// for one write of a host's stream goes out in parts over several writes:
// which row, which listener, and how far it has gone. The session's hooks
// leave that row to the stream for as long as the listener lives, so that
// the message is shown once, in all its parts; the successor of a handoff,
// the same process, carries the spread on where it stood.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view SPREAD_NOTE_FILE = ".spreading";

struct SpreadNote {
  std::int64_t row_id = 0;
  std::uint32_t pid = 0;     // the listener
  std::string chunk_id;      // the id its parts carry
  std::uint64_t sent = 0;    // bytes of its lines written so far
  bool plain = false;        // it goes as a plain msg line
  bool operator==(const SpreadNote&) const = default;
};

// Writes the note through the atomic writer; false when it could not be.
bool write_spread_note(const std::filesystem::path& perch, const SpreadNote& note);
// The note as written; absent when there is none or it is not one (a row or
// pid out of range, a chunk id that is not eight lower-case hex digits).
std::optional<SpreadNote> read_spread_note(const std::filesystem::path& perch);
void remove_spread_note(const std::filesystem::path& perch);

// Whether the listener the note names is alive and a listener of the perch.
bool spread_listener_lives(const std::filesystem::path& perch, const SpreadNote& note);
// The note of a spread that a live listener of the perch has under way;
// absent when there is no note or its listener is gone (a note left by a
// listener that died holds nothing back).
std::optional<SpreadNote> live_spread_note(const std::filesystem::path& perch);
// Its row.
std::optional<std::int64_t> row_under_spread(const std::filesystem::path& perch);

}  // namespace kiv
