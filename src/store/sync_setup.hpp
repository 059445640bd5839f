#pragma once
// The set-up of sync: the private GitHub repository "qor-agent-storage" of
// the `gh` user, found or made, becomes the seed's "origin", receives the
// seed's branches, and only then is sync recorded as enabled. A set-up cut
// short at any point before that last write leaves the sync record as it
// was (and an origin in the seed that the doctor reports as a partial
// set-up); running it again finishes the job.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/sync.hpp"

namespace kiv::sync {

inline constexpr std::string_view AGENT_STORAGE_REPO = "qor-agent-storage";

struct SetupReport {
  // Sync was enabled with a remote already: nothing was run or written.
  bool already_enabled = false;
  std::string remote_url{};
  std::string repo{};  // "<login>/qor-agent-storage"
  bool created = false;
  // Branches the remote already holds with commits of its own (written from
  // another machine): not pushed over; the next sync of each rebases onto
  // the remote's and pushes.
  std::vector<std::string> left_to_sync{};
};

// Whether the set-up writes `url`, an address gh gave, as the seed's
// origin: "https://host/path", "ssh://[user@]host[:port]/path" or the
// scp-like "user@host:path", of plain names and path characters. git would
// reach any other address (a local path, "file://", "ext::<command>",
// "fd::", another "<helper>::") by a way of its own choosing, up to running
// a command, as far as the user's git allows: the set-up writes none of them,
// whatever that allows.
bool is_allowed_origin_url(std::string_view url);

Result<SetupReport, SyncError> set_up_sync();

}  // namespace kiv::sync
