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

void add(DoctorResult& result, const DiagResult& row) {
  result.rows.push_back(row);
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
}

void add(DoctorResult& result, const DiagRows& rows) {
  for (const DiagResult& row : rows) add(result, row);
}

void print_row(const DiagResult& row) {
  // Names and details carry folder and file names: a control character in
  // one must not pass for a line of its own.
  const std::string line = fmt::format("[{}] {}: {}\n", status_word(row.status), printable(row.name), printable(row.detail));
  std::fputs(line.c_str(), stdout);
}

void print_counts(const DoctorResult& result) {
  std::fputs(fmt::format("{} pass, {} warn, {} fail\n", result.pass, result.warn, result.fail).c_str(), stdout);
}

}  // namespace

DoctorResult run_doctor(bool fix) {
  DoctorResult result;
  add(result, check_layout());
  add(result, check_env_vars());
  add(result, check_stale_perches(fix));
  add(result, check_orphan_dirs(fix));
  add(result, check_registry(fix));
  add(result, check_pid_files(fix));
  add(result, check_spool_capacity(fix));
  add(result, check_tracked_layout(fix));
  add(result, check_sync_status());
  add(result, check_offline_perches());
  add(result, check_duplicate_perches(fix));
  add(result, check_orphan_psyches());
  add(result, check_orphan_workers());
  return result;
}

ExitStatus run_doctor_command(const cli::Commands::Doctor& command) {
  // Without a home folder there is nothing to examine; every other folder
  // that cannot be had is a finding.
  if (auto home = qor_home(); !home) return Err{home.error()};
  const DoctorResult first = run_doctor(command.fix);
  for (const DiagResult& row : first.rows) print_row(row);
  print_counts(first);
  if (!command.fix) return first.fail > 0 ? 1 : 0;
  const DoctorResult after = run_doctor(false);
  std::fputs("after --fix:\n", stdout);
  for (const DiagResult& row : after.rows)
    if (row.status != DiagStatus::Pass) print_row(row);
  print_counts(after);
  return after.fail > 0 ? 1 : 0;
}

}  // namespace kiv::doctor
