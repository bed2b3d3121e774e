// Netlify: find or create the site, send the whole directory as one zip, poll the deploy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context.h"
#include "deploy/partner_api.h"
#include "identity/credentials.h"

namespace kestal::deploy {

/// The upload operation of the built-in target "netlify".
[[nodiscard]] Expected<std::string> NetlifyUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir);

/// NetlifyUpload against an API origin (the paths start with "/api/v1").
[[nodiscard]] Expected<std::string> netlifyUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& origin,
    const PollTiming& timing = {});

struct NetlifySite {
  std::string id;
  std::string name;
  std::string url;
  std::string ssl_url;
};

[[nodiscard]] Expected<NetlifySite> netlifyEnsureSiteAt(Context& ctx, const std::string& token,
                                                        const std::string& name,
                                                        const std::string& origin);
/// The URL of the "next" relation of a Link header, "" when there is none.
[[nodiscard]] std::string netlifyNextLink(std::string_view header);
/// The zip of the directory's files (collectFiles' link policy applies).
[[nodiscard]] Expected<std::string> zipAssetsDir(const std::filesystem::path& assets_dir);
/// The new deploy's id.
[[nodiscard]] Expected<std::string> netlifyCreateDeployAt(Context& ctx, const std::string& token,
                                                          const std::string& site_id,
                                                          const std::string& archive,
                                                          const std::string& origin);
/// The URL the ready deploy is served at.
[[nodiscard]] Expected<std::string> netlifyPollDeployAt(Context& ctx, const std::string& token,
                                                        const std::string& deploy_id,
                                                        const std::string& origin,
                                                        const PollTiming& timing = {});
[[nodiscard]] Expected<std::string> netlifyGetSiteURLAt(Context& ctx, const std::string& token,
                                                        const std::string& site_id,
                                                        const std::string& origin);

}  // namespace kestal::deploy
