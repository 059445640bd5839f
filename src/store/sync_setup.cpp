#include "store/sync_setup.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/subject_text.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "store/gh.hpp"
#include "store/git.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked.hpp"

namespace kiv::sync {
namespace {

using GhRun = Result<platform::ChildResult, platform::SpawnError>;

SyncError fail(SyncError::Kind kind, std::string text = {}) { return SyncError{.kind = kind, .text = std::move(text)}; }

bool succeeded(const GhRun& run) { return run && !run->timed_out && run->exit_code == 0; }

// One gh call of the set-up. A gh that ran past its deadline said nothing
// at all: the repository may be there, the login may be good. Taken for a
// "no", it would have the set-up make a repository that exists, or tell a
// logged-in user to log in; so it ends the set-up there, naming the call.
Result<GhRun, SyncError> ask_gh(const std::vector<std::string>& args) {
  GhRun run = run_gh(args, GH_NETWORK_TIMEOUT);
  if (run && run->timed_out) {
    std::string call = "gh";
    for (const std::string& arg : args) call += " " + arg;
    return Err{fail(SyncError::Kind::GhTimedOut, std::move(call))};
  }
  return run;
}

// What a failed gh command said, for the user (a timeout ended the set-up
// in ask_gh already).
std::string failure_text(const GhRun& run) {
  if (!run) return spawn_error_detail(run.error());
  std::string_view said = trim(run->err);
  if (said.empty()) said = trim(run->out);
  if (said.empty()) return fmt::format("gh exited with status {}", run->exit_code);
  return lossy_utf8(said);
}

// The account gh works as: its login and, when GitHub says them (classic
// OAuth tokens do, fine-grained ones do not), the token's scopes.
struct Account {
  std::string login;
  std::optional<std::vector<std::string>> scopes;
};

// `gh api --include user` prints the status line and the headers, a blank
// line, then the user's JSON.
std::optional<Account> parse_user_reply(std::string_view reply) {
  Account account;
  size_t pos = 0;
  bool blank_seen = false;
  while (pos < reply.size()) {
    size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      blank_seen = true;
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || ascii_lower(trim(line.substr(0, colon))) != "x-oauth-scopes") continue;
    std::vector<std::string> scopes;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      const size_t comma = std::min(rest.find(','), rest.size());
      if (std::string_view scope = trim(rest.substr(0, comma)); !scope.empty()) scopes.emplace_back(scope);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    account.scopes = std::move(scopes);
  }
  if (!blank_seen) return std::nullopt;
  auto body = json::parse(reply.substr(std::min(pos, reply.size())));
  const json::Json* login_value = body ? json::find(*body, "login") : nullptr;
  const std::string* login = login_value != nullptr ? json::as_string(*login_value) : nullptr;
  // A GitHub login is letters, digits and inner hyphens; it becomes part of
  // a gh argument, where a leading hyphen would read as an option.
  if (login == nullptr || !validate_id_chars(*login) || login->starts_with('-')) return std::nullopt;
  account.login = *login;
  return account;
}

struct RepoInfo {
  std::string url;
  std::string ssh_url;
  bool is_private = false;
};

// What `gh repo view` said: the repository, or why there is none to use.
struct RepoLook {
  std::optional<RepoInfo> info;
  std::string said;  // without info
};

Result<RepoLook, SyncError> view_repo(const std::string& repo) {
  auto run = ask_gh({"repo", "view", repo, "--json", "url,sshUrl,isPrivate"});
  if (!run) return Err{run.error()};
  if (!succeeded(*run)) return RepoLook{std::nullopt, failure_text(*run)};
  auto value = json::parse((*run)->out);
  const json::Json* url = value ? json::find(*value, "url") : nullptr;
  const json::Json* ssh_url = value ? json::find(*value, "sshUrl") : nullptr;
  const json::Json* is_private = value ? json::find(*value, "isPrivate") : nullptr;
  if (url == nullptr || !url->is_string() || ssh_url == nullptr || !ssh_url->is_string() || is_private == nullptr ||
      !is_private->is_boolean())
    return RepoLook{std::nullopt, fmt::format("gh repo view {} answered no repository", repo)};
  return RepoLook{RepoInfo{url->get<std::string>(), ssh_url->get<std::string>(), is_private->get<bool>()}, {}};
}

// The address git pushes to: the one gh clones with (its git_protocol),
// when it is one of the forms is_allowed_origin_url takes.
Result<std::string, SyncError> remote_url_of(const RepoInfo& info, const std::string& repo) {
  auto protocol = ask_gh({"config", "get", "git_protocol"});
  if (!protocol) return Err{protocol.error()};
  const bool ssh = succeeded(*protocol) && trim((*protocol)->out) == "ssh";
  const std::string& url = ssh ? info.ssh_url : info.url;
  if (url.empty())
    return Err{fail(SyncError::Kind::RepoCreateFailed, fmt::format("gh gave no usable address for {}", repo))};
  if (!is_allowed_origin_url(url)) return Err{fail(SyncError::Kind::RemoteRefused, url)};
  return url;
}

Result<void, SyncError> git_step(const std::vector<std::string>& args) {
  auto run = run_git_with_timeout(args, std::nullopt, GIT_BOOKKEEPING_TIMEOUT);
  if (!run) return Err{fail(SyncError::Kind::GitFailed, run.error().display())};
  return {};
}

// The seed's configuration is shared by every worktree: an origin set there
// is every branch's remote.
Result<void, SyncError> set_origin(const std::string& seed, const std::string& url) {
  auto current = run_git_any_status({"-C", seed, "config", "--get", "remote.origin.url"}, GIT_BOOKKEEPING_TIMEOUT);
  if (!current) return Err{fail(SyncError::Kind::GitFailed, current.error().display())};
  if (current->exit_code == 0 && trim(current->out) == url) return {};
  if (current->exit_code == 0) return git_step({"-C", seed, "remote", "set-url", "origin", url});
  // git config --get answers 1 for a key that is not set, more for trouble.
  if (current->exit_code == 1) return git_step({"-C", seed, "remote", "add", "origin", url});
  return Err{fail(SyncError::Kind::GitFailed,
                  GitError{.kind = GitError::Kind::Nonzero, .stderr_text = current->err}.display())};
}

// Pushes every branch of the seed. A branch the remote holds with other
// commits is refused as not a fast-forward: another machine wrote it, and
// the next sync of that branch rebases onto it and pushes. Any other refusal
// fails the push.
Result<std::vector<std::string>, SyncError> push_branches(const std::string& seed) {
  auto run = run_git_any_status({"-C", seed, "push", "--porcelain", "--all", "origin"}, GIT_NETWORK_TIMEOUT);
  if (!run) return Err{fail(SyncError::Kind::GitFailed, run.error().display())};
  std::vector<std::string> left;
  if (run->exit_code == 0) return left;
  bool other_refusal = false;
  for (std::string_view line : split_lines(run->out)) {
    if (!line.starts_with("!\t")) continue;
    const size_t tab = line.find('\t', 2);
    if (tab == std::string_view::npos) {
      other_refusal = true;
      continue;
    }
    std::string_view refs = line.substr(2, tab - 2);
    std::string_view summary = line.substr(tab + 1);
    const bool diverged = summary.starts_with("[rejected]") &&
                          (summary.find("(non-fast-forward)") != std::string_view::npos ||
                           summary.find("(fetch first)") != std::string_view::npos);
    if (!diverged) {
      other_refusal = true;
      continue;
    }
    std::string_view to = refs.substr(std::min(refs.find(':') + 1, refs.size()));
    if (to.starts_with("refs/heads/")) to.remove_prefix(11);
    left.emplace_back(to);
  }
  if (other_refusal || left.empty())
    return Err{fail(SyncError::Kind::GitFailed,
                    GitError{.kind = GitError::Kind::Nonzero, .stderr_text = run->err}.display())};
  return left;
}

}  // namespace

bool is_allowed_origin_url(std::string_view url) {
  const auto ascii_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto of = [&](std::string_view text, std::string_view others) {
    return std::ranges::all_of(text,
                               [&](char c) { return ascii_alnum(c) || others.find(c) != std::string_view::npos; });
  };
  // A user or host name: no leading '-', which ssh would take for an option.
  const auto name = [&](std::string_view text, std::string_view others) {
    return !text.empty() && text.front() != '-' && text.front() != '.' && of(text, others);
  };
  const auto user = [&](std::string_view text) { return name(text, "._-"); };
  const auto host = [&](std::string_view text) { return name(text, ".-"); };
  const auto path = [&](std::string_view text) { return !text.empty() && text.front() != '-' && of(text, "._~/%+-"); };
  // "[user@]host[:port]"
  const auto authority = [&](std::string_view text) {
    if (const auto at = text.find('@'); at != std::string_view::npos) {
      if (!user(text.substr(0, at))) return false;
      text.remove_prefix(at + 1);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return host(text);
    const std::string_view port = text.substr(colon + 1);
    return host(text.substr(0, colon)) && !port.empty() && port.size() <= 5 &&
           std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::string_view scheme : {"https://", "ssh://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    return slash != std::string_view::npos && authority(rest.substr(0, slash)) && path(rest.substr(slash + 1));
  }
  // scp-like: git reads "user@host:path" as ssh when no '/' comes before the
  // colon, which the user and host names hold none of.
  const auto at = url.find('@');
  const auto colon = url.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || at > colon) return false;
  return user(url.substr(0, at)) && host(url.substr(at + 1, colon - at - 1)) && path(url.substr(colon + 1));
}

Result<SetupReport, SyncError> set_up_sync() {
  const SyncSettings before = read_sync_settings();
  if (before.state == SyncState::Enabled && before.remote_url && !before.remote_url->empty())
    return SetupReport{.already_enabled = true, .remote_url = *before.remote_url};

  auto auth = ask_gh({"auth", "status"});
  if (!auth) return Err{auth.error()};
  if (!*auth && auth->error().failure == platform::SpawnFailure::Start) return Err{fail(SyncError::Kind::GhMissing)};
  if (!succeeded(*auth)) return Err{fail(SyncError::Kind::GhAuthMissing)};

  auto user = ask_gh({"api", "--include", "user"});
  if (!user) return Err{user.error()};
  if (!succeeded(*user))
    return Err{fail(SyncError::Kind::RepoCreateFailed, "could not read the GitHub login: " + failure_text(*user))};
  auto account = parse_user_reply((*user)->out);
  if (!account) return Err{fail(SyncError::Kind::RepoCreateFailed, "gh api user answered no usable login")};

  SetupReport report;
  report.repo = fmt::format("{}/{}", account->login, AGENT_STORAGE_REPO);
  auto look = view_repo(report.repo);
  if (!look) return Err{look.error()};
  std::optional<RepoInfo> info = std::move(look->info);
  if (!info) {
    // Without the scope gh cannot make a private repository; one made in
    // the browser is found by the view above when the set-up runs again.
    if (account->scopes && std::ranges::find(*account->scopes, "repo") == account->scopes->end())
      return Err{fail(SyncError::Kind::ScopeFallbackToBrowser)};
    auto created = ask_gh({"repo", "create", report.repo, "--private"});
    if (!created) return Err{created.error()};
    if (!succeeded(*created)) return Err{fail(SyncError::Kind::RepoCreateFailed, failure_text(*created))};
    report.created = true;
    auto again = view_repo(report.repo);
    if (!again) return Err{again.error()};
    if (!again->info) return Err{fail(SyncError::Kind::RepoCreateFailed, again->said)};
    info = std::move(again->info);
  }
  // Agent context is private: a public repository of that name is not used.
  if (!info->is_private)
    return Err{fail(SyncError::Kind::RepoCreateFailed, fmt::format("{} exists and is not private", report.repo))};
  auto url = remote_url_of(*info, report.repo);
  if (!url) return Err{url.error()};
  report.remote_url = std::move(*url);

  auto seed = ensure_seed();
  if (!seed) return Err{fail(SyncError::Kind::GitFailed, seed.error().display())};
  const std::string seed_text = platform::utf8_of(*seed);
  if (auto origin = set_origin(seed_text, report.remote_url); !origin) return Err{origin.error()};
  auto pushed = push_branches(seed_text);
  if (!pushed) return Err{pushed.error()};
  report.left_to_sync = std::move(*pushed);

  // Last: only a set-up whose remote holds the seed says "enabled". The
  // record is read afresh so that what others wrote meanwhile stays.
  SyncSettings settings = read_sync_settings();
  settings.state = SyncState::Enabled;
  settings.remote_url = report.remote_url;
  settings.acked_ts = platform::now_iso_utc();
  settings.consecutive_failures = 0;
  settings.recovered_aborts = 0;
  settings.last_failure_ts.reset();
  settings.last_failure_reason.reset();
  settings.next_retry_after_ts.reset();
  if (auto written = write_sync_settings(settings); !written)
    return Err{SyncError{.kind = SyncError::Kind::Io, .io = written.error()}};
  return report;
}

}  // namespace kiv::sync
