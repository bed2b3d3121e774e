// Turning a sign-in into a long-lived API key for one organization.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "identity/credentials.h"

namespace kestal::identity::auth {

struct OrgMembership {
  std::string id;
  std::string name;
};

struct ApiKeyCreateResponse {
  std::string api_key;
  std::string key_id;
  std::string expires_at;  // RFC 3339 or empty
};

struct EnsuredCredentials {
  Credentials credentials;
  std::string api_key;
};

/// A key from the flag, from one stdin line, or minted after a browser login.
[[nodiscard]] Expected<EnsuredCredentials> EnsureCredentialsProfile(Context& ctx,
                                                                    std::string_view backend,
                                                                    std::string_view client_id,
                                                                    std::string_view api_key_flag,
                                                                    bool read_stdin);

/// Lists the user's organizations, picks one (asking when there are several) and mints a key.
[[nodiscard]] Expected<Credentials> FetchOrCreateApiKey(Context& ctx, std::string_view backend,
                                                        std::string_view token);

/// Mints a key for the organization, named after this machine.
[[nodiscard]] Expected<ApiKeyCreateResponse> CreateOrgAPIKey(Context& ctx, std::string_view backend,
                                                             std::string_view token,
                                                             std::string_view org_id);

[[nodiscard]] Expected<ApiKeyCreateResponse> createApiKey(Context& ctx, std::string_view backend,
                                                          std::string_view token,
                                                          std::string_view org_id,
                                                          std::string_view name);

[[nodiscard]] Expected<std::vector<OrgMembership>> ListOrgs(Context& ctx, std::string_view backend,
                                                            std::string_view token);

/// The numbered prompt over several organizations on the context's streams; one attempt.
[[nodiscard]] Expected<OrgMembership> ChooseOrg(Context& ctx,
                                                const std::vector<OrgMembership>& orgs);

/// The key as it may be shown: first 6 bytes, "...", last 3 bytes; "***" up to 9 bytes.
std::string MaskAPIKey(std::string_view key);

/// `expiresAt` as an expiry; empty or unparsable text means none (the zero time).
support::Time ParseKeyExpiry(std::string_view text);

}  // namespace kestal::identity::auth
