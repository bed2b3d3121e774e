// The platform backend endpoints the CLI calls. Paths are appended to a backend origin
// that has no trailing "/".
#pragma once

#include <string>
#include <string_view>

namespace kestal::platform {

/// The protocol header every platform API client request carries.
inline constexpr std::string_view kProtocolVersionHeader = "Kestal-Protocol-Version";
inline constexpr std::string_view kProtocolVersion = "2026-05-01";

// OAuth (browser navigation and form-encoded token exchange).
inline constexpr std::string_view kOAuthAuthorizePath = "/api/auth/oauth2/authorize";
inline constexpr std::string_view kOAuthTokenPath = "/api/auth/oauth2/token";

// Organizations and API keys.
inline constexpr std::string_view kOrgsPath = "/api/v1/orgs";
inline constexpr std::string_view kCreateAPIKeyPath = "/api/auth/api-key/create";

// Instance and publishing configuration.
inline constexpr std::string_view kCliConfigPath = "/api/v1/cli-config";
inline constexpr std::string_view kPublishContextPath = "/api/v1/registry/publish-context";
inline constexpr std::string_view kPricingLimitsPath = "/api/v1/pricing/limits";

// Registry: card lookup (?agentName=), publish (POST), suggestions.
inline constexpr std::string_view kRegistryAgentsPath = "/api/v1/registry/agents";
inline constexpr std::string_view kRegistrySuggestPath = "/api/v1/registry/suggest";

// Invitations accepted by the invitee.
inline constexpr std::string_view kAcceptInvitationPath = "/api/v1/agent-invitations/accept";

/// Runtime configuration address of an enterprise deployment; handed to child processes,
/// never fetched by the CLI itself.
inline constexpr std::string_view kRuntimeConfigPath = "/api/v1/cdm";

/// "/api/v1/orgs/{orgId}" (PATCH renames the organization).
std::string OrgPath(std::string_view org_id);
/// "/api/v1/agents/{agent}/invitations"
std::string AgentInvitationsPath(std::string_view agent);
/// "/api/v1/agents/{agent}/grants"
std::string AgentGrantsPath(std::string_view agent);
/// "/api/v1/agents/{agent}/grants/{grantId}"
std::string AgentGrantPath(std::string_view agent, std::string_view grant_id);

}  // namespace kestal::platform
