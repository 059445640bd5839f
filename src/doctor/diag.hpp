#pragma once
// The doctor's report row: what a check found about one thing, and its
// verdict.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::doctor {

enum class DiagStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view status_word(DiagStatus status);

struct DiagResult {
  std::string name;    // "registry", "perch:<id>", "spool:<id>", ...
  std::string detail;  // the finding, or what a repair did
  DiagStatus status = DiagStatus::Pass;
  bool operator==(const DiagResult&) const = default;
};

using DiagRows = std::vector<DiagResult>;

// The note a row carries in place of its done text when a repair failed.
std::string failed_note(std::string_view what, std::string_view error);

}  // namespace kiv::doctor
