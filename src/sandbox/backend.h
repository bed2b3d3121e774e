// The platform backend: sign-in, organizations and API keys, the registry, invitations.
//
// State (backend.json): accounts and their organizations, API keys (by digest, never the
// key itself), agents with their cards and promotion, invitations and grants. Sign-in
// requests, authorization codes and access tokens are short-lived and stay in memory.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sandbox/backend_state.h"
#include "sandbox/service.h"

namespace kestal::sandbox {

/// The OAuth client id the sandbox hands out (remote configuration, CLI configuration) and
/// the only one it accepts.
inline constexpr const char* kSandboxClientId = "kestal-cli-sandbox";

class Backend final : public Service {
 public:
  explicit Backend(ServiceDeps deps) : Service(deps) {}

  [[nodiscard]] std::string_view Name() const override { return "backend"; }
  void AddRoutes(Routes& routes) override;
  [[nodiscard]] EnvVars Environment() const override;
  /// Whether an agent of that name is registered.
  [[nodiscard]] bool HasAgent(std::string_view agent) const;

 private:
  struct SignInRequest {  // an authorize page that waits for Approve or Deny
    std::string redirect_uri, state, challenge, resource;
    support::Clock::TimePoint expires;
  };
  struct IssuedCode {
    std::string account, redirect_uri, challenge, resource;
    support::Clock::TimePoint expires;
  };
  struct AccessToken {
    std::string account;
    support::Clock::TimePoint expires;
  };

  // configuration documents (backend.cpp)
  Response RemoteConfig(const Request& request) const;
  Response CliConfig(const Request& request) const;

  // sign-in (backend_signin.cpp)
  Response Authorize(const Request& request);
  Response Decide(const Request& request);
  Response Token(const Request& request);
  /// The account of a live access token.
  std::optional<std::string> AccessTokenAccount(const std::string& token);

  // organizations and keys (backend_orgs.cpp)
  Response ListOrgs(const Request& request);
  Response CreateApiKey(const Request& request);
  Response PublishContext(const Request& request);
  Response RenameOrg(const Request& request);
  /// Creates the account with an organization of its own on its first sign-in.
  Expected<void> EnsureAccount(const std::string& email);

  // registry (backend_registry.cpp)
  Response PricingLimits(const Request& request) const;
  Response LookupAgent(const Request& request);
  Response SuggestAgents(const Request& request);
  Response PublishAgent(const Request& request);
  /// The public page an agent address points at.
  Response AgentPage(const Request& request);

  // sharing (backend_sharing.cpp)
  Response SendInvitation(const Request& request);
  Response ListInvitations(const Request& request);
  Response AcceptInvitation(const Request& request);
  Response ListGrants(const Request& request);
  Response RevokeGrant(const Request& request);

  /// The caller behind an API key (`Authorization: Bearer sk_...`), or the 401 to answer.
  std::expected<Caller, Response> RequireApiKey(const Request& request) const;
  /// An API key or, where the sign-in flow uses one, an access token.
  std::expected<Caller, Response> RequireKeyOrToken(const Request& request);
  /// The caller of an API key when one is sent, nothing without one, the 401 for a bad one.
  std::expected<std::optional<Caller>, Response> OptionalApiKey(const Request& request) const;
  /// Answer for a failed write of the state file.
  static Response StateFailure(const Error& error);
  [[nodiscard]] std::string Now() const;

  std::mutex mu_;  // guards the three maps below
  std::map<std::string, SignInRequest> sign_ins_;
  std::map<std::string, IssuedCode> codes_;
  std::map<std::string, AccessToken> tokens_;
};

}  // namespace kestal::sandbox
