// Platform sign-in into a profile: the steps after the instance has been discovered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"

namespace kestal::identity {

/// What an instance says about itself before sign-in; empty fields leave a profile's alone.
struct InstanceDiscovery {
  bool enterprise = false;
  std::string product_name;
  std::string oauth_client_id;
  std::string dashboard_base_url;
};

/// An organization as a profile records it.
struct OrgRef {
  std::string id;
  std::string name;
};

/// Asks the backend which organization owns an API key; nullopt when it cannot tell.
using OrgLookup = std::function<std::optional<OrgRef>(const std::string& api_key)>;

struct LoginRequest {
  std::string instance;  // the URL the user named, without trailing "/"; may be empty
  std::string backend;   // the origin signed in to
  std::string client_id;
  std::optional<InstanceDiscovery> discovery;
  std::string_view api_key;  // given by flag; empty for stdin or the browser
  bool api_key_stdin = false;
};

struct LoginResult {
  std::string api_key;
  std::string profile;
};

/// The profile a login writes: the selected one, the instance's host, the active one, or
/// the default.
std::string ResolveLoginProfileName(const Context& ctx, std::string_view instance);

/// Obtains a key (flag, one stdin line, or the browser), finds its organization and saves
/// the profile as the active one. Nothing is stored on failure.
[[nodiscard]] Expected<LoginResult> LoginToProfile(Context& ctx, const LoginRequest& request,
                                                   const OrgLookup& lookup_org);

}  // namespace kestal::identity
