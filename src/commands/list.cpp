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
using list_filter::ListedPerch;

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

void print_row(const ListedPerch& row, int depth, bool verbose, const std::string& marker = "") {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  const auto& state = row.state;
  std::string line = indent + std::string(tag_of(row.id)) + ":" + printable(row.id) + " " +
                     std::string(state ? perch_state_text(*state) : "-") + " " + (row.online ? "online" : "offline") +
                     row.suffix + marker + "\n";
  if (verbose) {
    line += indent + "    pending: " + (row.pending ? std::to_string(*row.pending) : std::string("?")) + "\n";
    line += indent + "    info: " + printable(row.info_dump) + "\n";
  }
  std::fputs(line.c_str(), stdout);
}

ExitStatus print_listing(const ListRequest& request, const list_filter::StateFilter& filter) {
  std::optional<std::vector<std::string>> here;
  if (request.here) here = derive_current_repo_names();
  // Only the verbose rows show the pending count.
  auto collected = list_filter::collect(list_filter::from_flags(request.all, request.offline), here, filter,
                                        request.verbose ? list_filter::PendingCounts::Counted
                                                        : list_filter::PendingCounts::Skipped);
  if (!collected) return stop_with(collected.error());
  list_filter::PerchListing& listing = *collected;

  std::vector<ListedPerch> rows = std::move(listing.online);
  for (auto& row : listing.offline) rows.push_back(std::move(row));
  auto grouped = list_filter::group_by_parent(std::move(rows));
  std::vector<const ListedPerch*> printed;
  for (const auto& group : grouped.groups) {
    print_row(group.perch, 0, request.verbose);
    printed.push_back(&group.perch);
    for (const auto& child : group.children) {
      print_row(child, 1, request.verbose);
      printed.push_back(&child);
    }
  }
  for (const auto& orphan : grouped.orphans) {
    print_row(orphan, 0, request.verbose,
              " (parent " + printable(orphan.parent_id.value_or("?")) + " not listed)");
    printed.push_back(&orphan);
  }
  if (request.verbose)
    std::fputs((std::to_string(listing.online_count) + " online, " + std::to_string(listing.orphan_count) +
                " orphan folders\n")
                   .c_str(),
               stdout);
  std::fflush(stdout);
  // A count that failed is no empty spool: the rows show "?", and the
  // listing says why and ends with status 1.
  int status = 0;
  for (const ListedPerch* row : printed)
    if (!row->pending)
      status = command_error(request.command,
                             "could not count the messages of " + printable(row->id) + ": " + row->pending_error);
  return status;
}

// The Self a worker belongs to: the folder it is nested in, else its record's
// parent, else the one its id names.
std::optional<std::string> working_parent(const PerchEntry& perch) {
  if (list_filter::is_nested_perch(perch.path)) return list_filter::nested_parent_id(perch.path);
  if (perch.info.parent_id) return perch.info.parent_id;
  return perch_path::infer_parent(perch.id, PerchKind::Worker);
}

}  // namespace

ExitStatus run_list(const cli::Commands::List& c) {
  return print_listing({"list", c.all, c.offline, c.here, c.verbose}, [](PerchState) { return true; });
}

ExitStatus run_live_list(const cli::LiveCommands::List& c) {
  return print_listing({"live list", c.all, c.offline, c.here, c.verbose},
                       [](PerchState s) { return s == PerchState::Live || s == PerchState::Dazeza; });
}

ExitStatus run_list_working(const cli::Commands::ListWorking& c) {
  if (c.self_id)
    if (auto valid = validate_agent_id(*c.self_id); !valid)
      return command_error("list-working", valid.error().display());
  auto perches = enumerate_perches();
  if (!perches) return stop_with(perches.error());
  std::vector<std::string> ids;
  for (const PerchEntry& perch : *perches) {
    std::error_code ec;
    if (perch.info.state != PerchState::Working || !fs::exists(ready_file_at(perch.path), ec)) continue;
    if (c.self_id && working_parent(perch) != *c.self_id) continue;
    ids.push_back(perch.id);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) std::fputs((std::string(tag_of(id)) + ":" + printable(id) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kiv
