// The addresses the sync set-up writes as the seed's origin: https, ssh and
// scp-like ones of plain names, nothing that git would reach otherwise.

#include "store/sync_setup.hpp"

#include <gmock/gmock.h>

namespace kiv::sync {
namespace {

TEST(OriginUrlTest, OnlyHttpsSshAndScpLikeAddressesAreWritten) {
  struct Row {
    std::string url;
    bool allowed;
  };
  const Row rows[] = {
      {"https://github.com/octo/qor-agent-storage", true},
      {"https://github.com/octo/qor-agent-storage.git", true},
      {"https://ghe.example.com:8443/team/qor-agent-storage", true},
      {"https://octo@github.com/octo/qor-agent-storage", true},
      {"ssh://git@github.com/octo/qor-agent-storage.git", true},
      {"ssh://git@ssh.github.com:443/octo/qor-agent-storage.git", true},
      {"ssh://github.com/~octo/r%20x.git", true},
      {"git@github.com:octo/qor-agent-storage.git", true},
      {"octo-1.x_y@host.example:a/b+c.git", true},
      // Transports that run a command or reach something other than a host.
      {"ext::sh -c touch% /tmp/x", false},
      {"ext::/tmp/script", false},
      {"fd::3", false},
      {"myhelper::https://github.com/octo/r", false},
      {"file:///srv/r.git", false},
      {"/srv/r.git", false},
      {"./r.git", false},
      {"http://github.com/octo/r", false},
      {"git://github.com/octo/r", false},
      {"HTTPS://github.com/octo/r", false},
      {"github.com:octo/r.git", false},  // no user: git reads it so, a test may not
      // Options, blanks, controls and other characters in any part.
      {"-uhttps://github.com/octo/r", false},
      {"ssh://-oProxyCommand=touch%20x/r", false},
      {"ssh://git@-oProxyCommand=x/r", false},
      {"ssh://-o@github.com/r", false},
      {"-oProxyCommand=x@host:r", false},
      {"git@-oProxyCommand=x:r", false},
      {"git@github.com:-r", false},
      {"https://github.com/octo/r x", false},
      {"https://github.com/octo/r\n", false},
      {"https://github.com/octo/r\x1b[2J", false},
      {"https://user:secret@github.com/octo/r", false},
      {"https://github.com:/octo/r", false},
      {"https://github.com:44300000/octo/r", false},
      {"https://github.com", false},
      {"https://github.com/", false},
      {"https:///octo/r", false},
      {"ssh://git@[::1]/r", false},
      {"git@github.com:", false},
      {"@github.com:r", false},
      {"git@:r", false},
      {"git@github.com:octo/r;touch x", false},
      {"git@github.com:octo/$(touch x)", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_allowed_origin_url(row.url), row.allowed) << row.url;
}

}  // namespace
}  // namespace kiv::sync
