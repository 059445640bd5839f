#include "commands/list.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "commands/report.hpp"
#include "registry/perch_enum.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "registry/records.hpp"
#include "store/project_names.hpp"
#include "transport/list_filter.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct ListRequest {
  std::string_view command;
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
};

std::string_view tag_of(std::string_view id) {
  switch (perch_path::classify(id)) {
    case PerchKind::Self_: return "SELF";
    case PerchKind::Dazeza: return "PSYCHE";
    case PerchKind::Worker: return "WORKER";
    case PerchKind::Spine: return "SPINE";
    case PerchKind::Touch: return "TOUCH";
  }
  return "SELF";
}

// The lines of one row appended to `out`.
void print_row(std::string& out, const list_filter::StreamedRow& row, bool verbose) {
  const std::string_view indent = row.place == list_filter::RowPlace::Child ? "  " : "";
  out.append(indent).append(tag_of(row.id)).push_back(':');
  append_printable(out, row.id);
  out.push_back(' ');
  out.append(row.state ? perch_state_text(*row.state) : "-").append(row.online ? " online" : " offline");
  out.append(row.suffix);
  if (row.place == list_filter::RowPlace::Orphan) {
    out.append(" (parent ");
    append_printable(out, row.parent_id.value_or("?"));
    out.append(" not listed)");
  }
  out.append("\n");
  if (verbose) {
    out.append(indent).append("    pending: ");
    out.append(row.pending ? std::to_string(*row.pending) : std::string("?")).append("\n");
    out.append(indent).append("    info: ");
    append_printable(out, row.info_dump);
    out.append("\n");
  }
}

void write_out(std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  out.clear();
}

ExitStatus print_listing(const ListRequest& request, const list_filter::StateFilter& filter) {
  std::optional<std::vector<std::string>> here;
  if (request.here) here = derive_current_repo_names();
  // Rows are printed as they come, a block of them at a time; only the
  // counts that failed are kept, to be told after the listing.
  constexpr std::size_t BLOCK = 1 << 16;
  std::string out;
  std::vector<std::string> failed;
  // Only the verbose rows show the pending count.
  auto counts = list_filter::stream(
      list_filter::from_flags(request.all, request.offline), here, filter,
      request.verbose ? list_filter::PendingCounts::Counted : list_filter::PendingCounts::Skipped,
      [&](const list_filter::StreamedRow& row) {
        print_row(out, row, request.verbose);
        if (out.size() >= BLOCK) write_out(out);
        if (!row.pending)
          failed.push_back("could not count the messages of " + printable(row.id) + ": " + std::string(row.pending_error));
      });
  if (!counts) return stop_with(counts.error());
  if (request.verbose)
    out += std::to_string(counts->online_count) + " online, " + std::to_string(counts->orphan_count) +
           " orphan folders\n";
  write_out(out);
  std::fflush(stdout);
  // A count that failed is no empty spool: the rows show "?", and the
  // listing says why and ends with status 1.
  int status = 0;
  for (const std::string& why : failed) status = command_error(request.command, why);
  return status;
}

// The Self a worker belongs to: the folder it is nested in, else its record's
// parent, else the one its id names.
std::optional<std::string> working_parent(const fs::path& folder, const PerchVisit& perch) {
  if (list_filter::is_nested_perch(folder)) return list_filter::nested_parent_id(folder);
  if (perch.info->parent_id) return perch.info->parent_id;
  return perch_path::infer_parent(perch.id, PerchKind::Worker);
}

}  // namespace

ExitStatus run_list(const cli::Commands::List& c) {
  return print_listing({"list", c.all, c.offline, c.here, c.verbose}, [](PerchState) { return true; });
}

ExitStatus run_live_list(const cli::LiveCommands::List& c) {
  return print_listing({"live list", c.all, c.offline, c.here, c.verbose},
                       [](PerchState s) {
                         // A live agent's perches: the Self, its Dazeza, its spine and touch.
                         return s == PerchState::Live || s == PerchState::Dazeza || s == PerchState::Spine ||
                                s == PerchState::Touch;
                       });
}

ExitStatus run_list_working(const cli::Commands::ListWorking& c) {
  if (c.self_id)
    if (auto valid = validate_agent_id(*c.self_id); !valid)
      return command_error("list-working", valid.error().display());
  auto walk = PerchWalk::open();
  if (!walk) return stop_with(walk.error());
  // The ids alone are kept, to be sorted.
  std::vector<std::string> ids;
  while (const PerchVisit* perch = walk->next()) {
    if (perch->info->state != PerchState::Working) continue;
    const fs::path folder = walk->path_of(*perch);
    std::error_code ec;
    if (!fs::exists(ready_file_at(folder), ec)) continue;
    if (c.self_id && working_parent(folder, *perch) != *c.self_id) continue;
    ids.emplace_back(perch->id);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) std::fputs((std::string(tag_of(id)) + ":" + printable(id) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
