/*
 * Binds the backend's URL patterns to member functions, serves the two configuration documents and
 * works out who is calling. Handlers that need a caller start with one of the credential checks
 * here, which yield either a Caller or a finished error response to return as it is.
 * OptionalApiKey does the key lookup and the expiry test, RequireApiKey builds on it, and
 * RequireKeyOrToken tries a sign-in access token before falling back to a key.
 */
#include "sandbox/backend.h"

#include "sandbox/backend_state.h"
#include "support/rfc3339.h"

namespace kestal::sandbox {

void Backend::AddRoutes(Routes& routes) {
  // Pointers to const and non-const member functions are different types, hence the two helpers.
  // Each route captures this, so the Backend must outlive the Routes it registers in.
  auto on = [&](const char* method, const char* pattern, Response (Backend::*fn)(const Request&)) {
    routes.Add(method, pattern, [this, fn](const Request& r) { return (this->*fn)(r); });
  };
  auto on_const = [&](const char* method, const char* pattern,
                      Response (Backend::*fn)(const Request&) const) {
    routes.Add(method, pattern, [this, fn](const Request& r) { return (this->*fn)(r); });
  };
  on_const("GET", "/config.json", &Backend::RemoteConfig);
  on_const("GET", "/api/v1/cli-config", &Backend::CliConfig);

  on("GET", "/api/auth/oauth2/authorize", &Backend::Authorize);
  on("POST", "/api/auth/oauth2/authorize", &Backend::Decide);
  on("POST", "/api/auth/oauth2/token", &Backend::Token);

  on("GET", "/api/v1/orgs", &Backend::ListOrgs);
  on("PATCH", "/api/v1/orgs/{org}", &Backend::RenameOrg);
  on("POST", "/api/auth/api-key/create", &Backend::CreateApiKey);
  on("GET", "/api/v1/registry/publish-context", &Backend::PublishContext);

  on_const("GET", "/api/v1/pricing/limits", &Backend::PricingLimits);
  on("GET", "/api/v1/registry/agents", &Backend::LookupAgent);
  on("POST", "/api/v1/registry/agents", &Backend::PublishAgent);
  on("GET", "/api/v1/registry/suggest", &Backend::SuggestAgents);
  on("GET", "/agents/{agent}", &Backend::AgentPage);

  on("POST", "/api/v1/agents/{agent}/invitations", &Backend::SendInvitation);
  on("GET", "/api/v1/agents/{agent}/invitations", &Backend::ListInvitations);
  on("POST", "/api/v1/agent-invitations/accept", &Backend::AcceptInvitation);
  on("GET", "/api/v1/agents/{agent}/grants", &Backend::ListGrants);
  on("DELETE", "/api/v1/agents/{agent}/grants/{grant}", &Backend::RevokeGrant);
}

EnvVars Backend::Environment() const {
  // Built from origin() on each call, so the origin must be set before the result is used.
  return {{"KESTAL_BACKEND_URL", origin()}, {"KESTAL_CDM_URL", origin() + "/config.json"}};
}

bool Backend::HasAgent(std::string_view agent) const {
  // No caller is involved: an agent that is not publicly listed counts as well.
  return state().Read([&](const nlohmann::json& doc) { return FindAgent(doc, agent) != nullptr; });
}

// The remote deployment configuration, pointing at this backend.
Response Backend::RemoteConfig(const Request& /*request*/) const {
  nlohmann::ordered_json doc;
  doc["playground"] = {{"publishKey", ""}, {"subscribeKey", ""}};
  doc["network"] = {{"publishKey", ""}, {"subscribeKey", ""}};
  doc["api"] = {{"baseUrl", origin()}, {"clientId", kSandboxClientId}};
  return Response::Json(200, doc);
}

Response Backend::CliConfig(const Request& /*request*/) const {
  nlohmann::ordered_json doc;
  doc["enterprise"] = false;
  doc["productName"] = "Kestal Network";
  doc["oauthClientId"] = kSandboxClientId;
  doc["dashboardBaseUrl"] = origin();
  return Response::Json(200, doc);
}

// Has three outcomes: no bearer value gives an empty optional, a good key gives its Caller, and an
// unknown or expired key gives a 401 even where a key is optional.
std::expected<std::optional<Caller>, Response> Backend::OptionalApiKey(
    const Request& request) const {
  const std::string key = request.Bearer();
  if (key.empty()) {
    return std::nullopt;
  }
  const auto found = state().Read(
      [&](const nlohmann::json& doc) -> std::optional<KeyRecord> { return FindKey(doc, key); });
  if (!found) {
    return std::unexpected(Response::Error(401, "invalid API key"));
  }
  const auto expires = support::ParseRfc3339(found->expires_at);
  // An expiry that cannot be parsed counts as expired, and a key is already dead at the exact
  // instant it expires.
  if (!expires || *expires <= clock().Now()) {
    return std::unexpected(Response::Error(401, "API key expired"));
  }
  return Caller{found->account, found->org_id};
}

std::expected<Caller, Response> Backend::RequireApiKey(const Request& request) const {
  auto caller = OptionalApiKey(request);
  if (!caller) {
    return std::unexpected(caller.error());
  }
  // The outer level told a bad key apart; this inner one is the request that sent no key.
  if (!*caller) {
    return std::unexpected(Response::Error(401, "an API key is required"));
  }
  return **caller;
}

std::expected<Caller, Response> Backend::RequireKeyOrToken(const Request& request) {
  if (auto account = AccessTokenAccount(request.Bearer())) {
    // A token names an account but no organization, so org_id stays empty. Handlers that rely on
    // org_id must call RequireApiKey instead.
    return Caller{*account, ""};
  }
  return RequireApiKey(request);
}

// Handlers also answer with this when random ids or key bytes cannot be made, since nothing is
// stored then either.
Response Backend::StateFailure(const Error& error) {
  return Response::Error(500, "sandbox state not saved: " + error.what());
}

std::string Backend::Now() const { return FormatSeconds(clock().Now()); }

}  // namespace kestal::sandbox
