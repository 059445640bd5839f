#pragma once
// A perch's file mailbox (<perch>/inbox/<nanos>-<pid>.msg, each holding one
// frame payload) and its two marker files: ".has-messages" (messages may be
// waiting in the spool or the inbox) and ".idle-ready".
//
// Everything here is best effort: nothing returns an error. The id forms
// resolve the perch folder of a checked perch id with the parent inferred
// from the id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/id_validate.hpp"
#include "base/result.hpp"

namespace kiv {

inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";
inline constexpr std::string_view IDLE_READY_MARKER = ".idle-ready";

// Stores one message file (created complete under its final name), then sets
// ".has-messages". Prints "kiv: failed to create inbox dir: <error>" when the
// inbox folder cannot be made; stops the program when the clock is before 1970.
void write_to_inbox_at(const std::filesystem::path& perch, std::string_view from, std::string_view body);

// The texts of every readable "*.msg" file, oldest first, each deleted once
// read. A file that another drain deleted first is not returned twice; a
// file that is not UTF-8 stays and is skipped.
std::vector<std::string> drain_inbox_at(const std::filesystem::path& perch);

// The "*.msg" files of the inbox, oldest first (by name); none when the
// inbox cannot be listed.
std::vector<std::filesystem::path> inbox_message_files_at(const std::filesystem::path& perch);
// Reads one message file and leaves it in place, for a reader that deletes
// it only once the message is safe. Fails for anything but a regular file of
// at most MAX_MESSAGE_BYTES (a link included), and with
// `illegal_byte_sequence` for one that is not UTF-8.
Result<std::string, std::error_code> read_inbox_file(const std::filesystem::path& file);
// Reads one message file and deletes it; absent when it cannot be read, is
// not UTF-8 (it stays), or another reader deleted it first.
std::optional<std::string> take_inbox_file(const std::filesystem::path& file);

// Creates the perch folder when missing, then the marker.
void set_has_messages_at(const std::filesystem::path& perch);
void clear_has_messages_at(const std::filesystem::path& perch);
bool has_messages_at(const std::filesystem::path& perch);
// Never creates the perch folder.
void set_idle_ready_at(const std::filesystem::path& perch);
void clear_idle_ready_at(const std::filesystem::path& perch);
bool is_idle_ready_at(const std::filesystem::path& perch);

void set_has_messages(const PerchId& id);
void set_idle_ready(const PerchId& id);
void clear_idle_ready(const PerchId& id);
bool is_idle_ready(const PerchId& id);

}  // namespace kiv
