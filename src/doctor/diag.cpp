/*
 * Maps a diagnostic status to its lowercase word and formats a failed step's trailing note, e.g. "
 * -- read failed: denied".
 */
#include "doctor/diag.hpp"

#include <fmt/format.h>

namespace kiv::doctor {

std::string_view status_word(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass:
      return "pass";
    case DiagStatus::Warn:
      return "warn";
    case DiagStatus::Fail:
      return "fail";
  }
  return "fail";
}

std::string failed_note(std::string_view what, std::string_view error) {
  return fmt::format(" -- {} failed: {}", what, error);
}

}  // namespace kiv::doctor
