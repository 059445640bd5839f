#include "doctor/quarantine.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "registry/home.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "transport/spool.hpp"

namespace kiv::doctor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view QUARANTINE_DIR = "quarantine";

// Each folder name holds only characters that are safe in one: a name read
// from the disk may hold anything but a slash.
std::string safe_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    out += plain ? c : '_';
  }
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "_" + out;
  return out;
}

// A fresh folder under quarantine/; a second one of the same second and
// name gets a number.
Result<fs::path, std::string> fresh_folder(std::string_view name) {
  auto home = qor_home();
  if (!home) return Err{home.error().message};
  const fs::path root = *home / QUARANTINE_DIR;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err{fmt::format("cannot create {}: {}", platform::utf8_of(root), ec.message())};
  const std::string base = fmt::format("{}-{}", platform::unix_now(), safe_name(name));
  for (int n = 1; n <= 100; ++n) {
    const fs::path folder = root / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) return Err{fmt::format("cannot create {}: {}", platform::utf8_of(folder), ec.message())};
  }
  return Err{fmt::format("no free quarantine folder for {}", base)};
}

// The perch folders whose spools go with `folder`: itself and its nested
// perches.
std::vector<fs::path> perches_in(const fs::path& folder) {
  std::vector<fs::path> perches{folder};
  for (fs::path& child : child_folders(folder / "nested")) perches.push_back(std::move(child));
  return perches;
}

}  // namespace

Result<std::string, std::string> quarantine_database(const fs::path& file, std::string_view name) {
  auto folder = fresh_folder(name);
  if (!folder) return Err{folder.error()};
  // The database first: once it has moved, its journals belong with it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = fs::path(file) += suffix;
    std::error_code ec;
    if (*suffix != '\0' && !platform::entry_exists(from)) continue;
    fs::rename(from, *folder / from.filename(), ec);
    if (ec) return Err{fmt::format("cannot move {}: {}", platform::utf8_of(from), ec.message())};
  }
  return platform::utf8_of(folder->filename());
}

SpoolLook look_at_spool(const fs::path& perch, bool before_acting) {
  if (!platform::entry_exists(perch / SPOOL_FILE_NAME)) return {};
  return {true, before_acting ? check_spool_locked_at(perch) : check_spool_read_only_at(perch)};
}

bool must_keep(const SpoolLook& look) {
  return look.present && (!look.check || look.check->damage || look.check->pending > 0);
}

FolderRemoval remove_perch_folder(const fs::path& folder) {
  FolderRemoval outcome;
  for (const fs::path& perch : perches_in(folder)) {
    if (!must_keep(look_at_spool(perch, true))) continue;
    auto moved = quarantine_database(perch / SPOOL_FILE_NAME, platform::utf8_of(perch.filename()));
    if (!moved) {
      // Without a safe place for its messages the folder stays; it only
      // stops claiming to be online.
      for (const fs::path& p : perches_in(folder)) (void)reset_perch_markers(p, platform::utf8_of(p.filename()));
      outcome.error = moved.error();
      return outcome;
    }
    outcome.quarantined.push_back(*moved);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    outcome.error = fmt::format("cannot remove {}: {}", platform::utf8_of(folder), ec.message());
    return outcome;
  }
  outcome.removed = true;
  return outcome;
}

std::string quarantine_note(const std::vector<std::string>& folders) {
  if (folders.empty()) return {};
  std::string note = " -- spool moved to ";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) note += ", ";
    note += fmt::format("{}/{}", QUARANTINE_DIR, folders[i]);
  }
  return note;
}

}  // namespace kiv::doctor
