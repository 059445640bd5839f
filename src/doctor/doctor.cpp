#include "doctor/doctor.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/text.hpp"
#include "doctor/perch_checks.hpp"
#include "doctor/registry_checks.hpp"
#include "doctor/tracked_checks.hpp"
#include "registry/home.hpp"

namespace kiv::doctor {
namespace {

void append_row(std::string& out, const DiagResult& row) {
  // Names and details carry folder and file names: a control character in
  // one must not pass for a line of its own.
  out += fmt::format("[{}] {}: {}\n", status_word(row.status), printable(row.name), printable(row.detail));
}

void add(DoctorResult& result, KeptRows kept, const DiagResult& row) {
  switch (row.status) {
    case DiagStatus::Pass:
      ++result.pass;
      break;
    case DiagStatus::Warn:
      ++result.warn;
      break;
    case DiagStatus::Fail:
      ++result.fail;
      break;
  }
  if (kept == KeptRows::All || row.status != DiagStatus::Pass) append_row(result.printed, row);
}

void add(DoctorResult& result, KeptRows kept, const DiagRows& rows) {
  for (const DiagResult& row : rows) add(result, kept, row);
}

void print_counts(const DoctorResult& result) {
  std::fputs(fmt::format("{} pass, {} warn, {} fail\n", result.pass, result.warn, result.fail).c_str(), stdout);
}

}  // namespace

DoctorResult run_doctor(bool fix, KeptRows kept) {
  DoctorResult result;
  add(result, kept, check_layout());
  add(result, kept, check_env_vars());
  add(result, kept, check_stale_perches(fix));
  add(result, kept, check_orphan_dirs(fix));
  add(result, kept, check_registry(fix));
  add(result, kept, check_pid_files(fix));
  add(result, kept, check_spool_capacity(fix));
  add(result, kept, check_tracked_layout(fix));
  add(result, kept, check_sync_status());
  add(result, kept, check_offline_perches());
  add(result, kept, check_duplicate_perches(fix));
  add(result, kept, check_orphan_psyches());
  add(result, kept, check_orphan_workers());
  return result;
}

ExitStatus run_doctor_command(const cli::Commands::Doctor& command) {
  // Without a home folder there is nothing to examine; every other folder
  // that cannot be had is a finding.
  if (auto home = qor_home(); !home) return Err{home.error()};
  {
    // Printed and let go before the second run: a large home has many rows.
    const DoctorResult first = run_doctor(command.fix);
    std::fwrite(first.printed.data(), 1, first.printed.size(), stdout);
    print_counts(first);
    if (!command.fix) return first.fail > 0 ? 1 : 0;
  }
  const DoctorResult after = run_doctor(false, KeptRows::NotPassing);
  std::fputs("after --fix:\n", stdout);
  std::fwrite(after.printed.data(), 1, after.printed.size(), stdout);
  print_counts(after);
  return after.fail > 0 ? 1 : 0;
}

}  // namespace kiv::doctor
