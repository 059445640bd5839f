/*
 * Stores each message as its own file in a perch's inbox directory, named
 * "<nanoseconds>-<pid>.msg" and written atomically. After the write it sets a has-messages marker
 * file in the perch. Draining lists the message files sorted by name, reads each one with a size
 * cap, refusing links and non-UTF-8, and removes it. Text whose file another drain removed first
 * is dropped. Markers are empty files whose existence is the state. The PerchId variants resolve
 * the perch path first and do nothing, or report false, when it does not resolve.
 */
#include "transport/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <optional>

#include "base/text.hpp"
#include "platform/atomic_write.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "transport/protocol.hpp"

namespace kiv {
namespace fs = std::filesystem;
namespace {


// A message file's extension is exactly "msg": the text after the last dot,
// where a name whose only dot comes first has none.
bool is_message_file_name(const std::string& name) {
  // Examples: "a.b.msg" counts, ".msg" and "x.msgx" do not.
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "msg") == 0;
}

// A failed write is ignored; the marker then stays unset.
void write_marker(const fs::path& perch, std::string_view marker) {
  (void)atomic_write_string(perch / marker, "");
}

// The error_code form keeps a missing marker or a failed removal from throwing.
void remove_marker(const fs::path& perch, std::string_view marker) {
  std::error_code ec;
  fs::remove(perch / marker, ec);
}

// An error while checking reads as no marker.
bool marker_exists(const fs::path& perch, std::string_view marker) {
  std::error_code ec;
  return fs::exists(perch / marker, ec);
}

}  // namespace

void write_to_inbox_at(const fs::path& perch, std::string_view from, std::string_view body) {
  const fs::path inbox = inbox_dir_at(perch);
  std::error_code ec;
  fs::create_directories(inbox, ec);
  // On failure nothing is written and the marker is not set; the error goes to standard error
  // only.
  if (ec) {
    std::fputs(fmt::format("kiv: failed to create inbox dir: {}\n", ec.message()).c_str(), stderr);
    return;
  }
  // Two writes of one process within one clock tick would share a name and
  // the second would replace the first; step past a name already taken.
  std::uint64_t nanos = platform::unix_now_nanos();
  fs::path file;
  do {
    file = inbox / fmt::format("{}-{}.msg", nanos++, platform::current_pid());
  } while (fs::exists(file, ec));
  if (!atomic_write_string(file, compose_frame_payload(from, body))) return;
  // Set only after the message file is fully written, never for a failed write.
  set_has_messages_at(perch);
}

std::vector<fs::path> inbox_message_files_at(const fs::path& perch) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch), ec);
  // An inbox that is missing or unreadable gives no files; an error during iteration keeps the
  // files gathered so far.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = platform::utf8_of(it->path().filename());
    if (is_message_file_name(name)) files.emplace_back(std::move(name), it->path());
  }
  // Sorted by file name compared as bytes, so the order does not depend on the directory's listing
  // order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  paths.reserve(files.size());
  for (auto& [name, path] : files) paths.push_back(std::move(path));
  return paths;
}

Result<std::string, std::error_code> read_inbox_file(const fs::path& file) {
  // Anyone may drop anything into an inbox; a message file is the
  // program's own, so a link there is no message.
  auto text = platform::read_regular_file(file, MAX_MESSAGE_BYTES, platform::FinalLink::Refuse);
  if (!text) return text;
  // A file that is not UTF-8 is reported as illegal_byte_sequence and is never returned as text.
  if (!is_valid_utf8(*text)) return Err{std::make_error_code(std::errc::illegal_byte_sequence)};
  return text;
}

std::optional<std::string> take_inbox_file(const fs::path& file) {
  auto text = read_inbox_file(file);
  // A file that fails to read stays in the inbox.
  if (!text) return std::nullopt;
  std::error_code rm;
  // When removal fails with an error, the text is still returned and the file may remain.
  bool removed = fs::remove(file, rm);
  // Gone without an error: a concurrent drain took it first and returns it.
  if (!removed && !rm) return std::nullopt;
  return std::move(*text);
}

// Files that fail to read are skipped and left in place; the has-messages marker is not cleared
// here.
std::vector<std::string> drain_inbox_at(const fs::path& perch) {
  std::vector<std::string> texts;
  for (const fs::path& file : inbox_message_files_at(perch))
    if (auto text = take_inbox_file(file)) texts.push_back(std::move(*text));
  return texts;
}

void set_has_messages_at(const fs::path& perch) {
  std::error_code ec;
  fs::create_directories(perch, ec);
  write_marker(perch, HAS_MESSAGES_MARKER);
}

void clear_has_messages_at(const fs::path& perch) { remove_marker(perch, HAS_MESSAGES_MARKER); }
bool has_messages_at(const fs::path& perch) { return marker_exists(perch, HAS_MESSAGES_MARKER); }
void set_idle_ready_at(const fs::path& perch) { write_marker(perch, IDLE_READY_MARKER); }
void clear_idle_ready_at(const fs::path& perch) { remove_marker(perch, IDLE_READY_MARKER); }
bool is_idle_ready_at(const fs::path& perch) { return marker_exists(perch, IDLE_READY_MARKER); }

void set_has_messages(const PerchId& id) {
  // ParentHint::Infer decides the perch's location; an id that does not resolve leaves every
  // marker untouched.
  if (auto perch = perch_path::resolve(id, ParentHint::Infer)) set_has_messages_at(*perch);
}
void set_idle_ready(const PerchId& id) {
  if (auto perch = perch_path::resolve(id, ParentHint::Infer)) set_idle_ready_at(*perch);
}
void clear_idle_ready(const PerchId& id) {
  if (auto perch = perch_path::resolve(id, ParentHint::Infer)) clear_idle_ready_at(*perch);
}
bool is_idle_ready(const PerchId& id) {
  auto perch = perch_path::resolve(id, ParentHint::Infer);
  // An unresolved perch counts as not idle-ready.
  return perch && is_idle_ready_at(*perch);
}

}  // namespace kiv
