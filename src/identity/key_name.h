// The server-side name of a minted API key, derived from the machine's host name.
#pragma once

#include <string>
#include <string_view>

namespace kestal::identity::auth {

/// "cli-<sanitised host>", e.g. "cli-janes-laptop"; "cli-default" when nothing usable is left.
std::string BuildApiKeyName(std::string_view host);

}  // namespace kestal::identity::auth
