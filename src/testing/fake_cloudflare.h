// A fake Cloudflare Pages API on a FakeServer (tests and benchmarks only).
#pragma once

#include <string>

#include "testing/fake_server.h"

namespace kestal::testing {

/// Routes a Cloudflare that lists one account, has the project already (with the
/// subdomain), reports every asset missing, accepts every upload, and whose deployment
/// "d1" is live at the first look.
void RouteFakeCloudflare(FakeServer& server, const std::string& account, const std::string& project,
                         const std::string& subdomain);

}  // namespace kestal::testing
