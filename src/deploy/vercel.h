// Vercel: settle the scope (personal or team), ensure the project, upload every file by
// its SHA-1, create a production deployment and poll until it is ready.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "deploy/partner_api.h"
#include "identity/credentials.h"

namespace kestal::deploy {

/// The upload operation of the built-in target "vercel".
[[nodiscard]] Expected<std::string> VercelUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir);

/// VercelUpload against an API origin.
[[nodiscard]] Expected<std::string> vercelUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& origin,
    const PollTiming& timing = {});

/// The URL with "teamId=<scope>" appended when a team is in scope.
[[nodiscard]] std::string vercelWithTeam(const std::string& url, const std::string& scope);
/// The team id to act in, "" for the personal account. Never fails.
[[nodiscard]] std::string vercelScope(Context& ctx, const std::string& token,
                                      const std::string& origin);
[[nodiscard]] std::vector<std::string> vercelListTeamIDs(Context& ctx, const std::string& token,
                                                         const std::string& origin);
[[nodiscard]] Expected<void> vercelEnsureProjectAt(Context& ctx, const std::string& token,
                                                   const std::string& scope,
                                                   const std::string& name,
                                                   const std::string& origin);
[[nodiscard]] Expected<void> vercelUploadFileAt(Context& ctx, const std::string& token,
                                                const std::string& scope, const std::string& digest,
                                                const std::string& content,
                                                const std::string& origin);
/// The public URL of the ready deployment.
[[nodiscard]] Expected<std::string> vercelPollDeploymentAt(Context& ctx, const std::string& token,
                                                           const std::string& scope,
                                                           const std::string& id,
                                                           const std::string& origin,
                                                           const PollTiming& timing = {});

}  // namespace kestal::deploy
