// Platform sign-in into a profile, shared by `kestal login` and the web-app path of init.
#pragma once

#include <string>
#include <string_view>

#include "context.h"
#include "identity/login.h"
#include "support/error.h"

namespace kestal::cli {

using identity::LoginResult;

/// Resolves the deployment (instance URL, active profile, default), reads its CLI
/// configuration, obtains a key (flag, one stdin line, or the browser), finds its
/// organization and saves the profile as the active one. Nothing is stored on failure.
[[nodiscard]] Expected<LoginResult> loginToProfile(Context& ctx, const std::string& instance,
                                                   std::string_view api_key, bool api_key_stdin);

}  // namespace kestal::cli
