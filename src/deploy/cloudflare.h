// Cloudflare Pages direct upload: account, project, content-addressed assets, a
// deployment from a path-to-hash manifest, then a poll until it is live.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "deploy/files.h"
#include "deploy/partner_api.h"
#include "identity/credentials.h"

namespace kestal::deploy {

/// The upload operation of the built-in target "cloudflare".
[[nodiscard]] Expected<std::string> CloudflareUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir);

/// CloudflareUpload against an API base (origin + "/client/v4").
[[nodiscard]] Expected<std::string> cloudflareUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& base,
    const PollTiming& timing = {});

/// BLAKE3 of Base64(content) + extension, first 16 bytes in hex.
[[nodiscard]] std::string cfAssetHash(std::string_view path, std::string_view content);
/// By extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string cfContentType(std::string_view path);

/// The files of a deploy, content-addressed.
struct CfAssets {
  std::map<std::string, std::string> manifest;      // "/path" -> hash
  std::vector<std::string> hashes;                  // distinct, first-seen order
  std::map<std::string, std::string_view> content;  // hash -> content (in the FileSet)
  std::map<std::string, std::string> content_type;  // hash -> type
};
[[nodiscard]] CfAssets cfBuildAssets(const FileSet& files);

[[nodiscard]] Expected<std::string> cfGetAccountIDAt(Context& ctx, const std::string& token,
                                                     const std::string& base);
/// The project's subdomain (may be empty).
[[nodiscard]] Expected<std::string> cfEnsureProjectAt(Context& ctx, const std::string& token,
                                                      const std::string& account,
                                                      const std::string& project,
                                                      const std::string& base);
[[nodiscard]] Expected<std::string> cfGetUploadTokenAt(Context& ctx, const std::string& token,
                                                       const std::string& account,
                                                       const std::string& project,
                                                       const std::string& base);
/// The upload token of a deploy, fetched again when an upload meets 401 (it expired):
/// once per token, so a token refused straight after it was fetched ends the deploy.
struct CfUploadToken {
  std::string jwt;
  std::function<Expected<std::string>()> refetch;  // empty: never fetched again
  bool renewed_unproven = false;                   // fetched after a 401 and not yet accepted once
};

[[nodiscard]] Expected<std::vector<std::string>> cfCheckMissingAt(
    Context& ctx, CfUploadToken& token, const std::vector<std::string>& hashes,
    const std::string& base);
[[nodiscard]] Expected<void> cfUploadAssetsAt(Context& ctx, CfUploadToken& token,
                                              const std::vector<std::string>& missing,
                                              const CfAssets& assets, const std::string& base);
[[nodiscard]] Expected<void> cfUpsertHashesAt(Context& ctx, CfUploadToken& token,
                                              const std::vector<std::string>& hashes,
                                              const std::string& base);
[[nodiscard]] Expected<std::vector<std::string>> cfCheckMissingAt(
    Context& ctx, const std::string& jwt, const std::vector<std::string>& hashes,
    const std::string& base);
[[nodiscard]] Expected<void> cfUploadAssetsAt(Context& ctx, const std::string& jwt,
                                              const std::vector<std::string>& missing,
                                              const CfAssets& assets, const std::string& base);
[[nodiscard]] Expected<void> cfUpsertHashesAt(Context& ctx, const std::string& jwt,
                                              const std::vector<std::string>& hashes,
                                              const std::string& base);
/// The new deployment's id.
[[nodiscard]] Expected<std::string> cfCreateDeploymentAt(
    Context& ctx, const std::string& token, const std::string& account, const std::string& project,
    const std::map<std::string, std::string>& manifest, const std::string& base);
[[nodiscard]] Expected<void> cfPollDeploymentAt(Context& ctx, const std::string& token,
                                                const std::string& account,
                                                const std::string& project, const std::string& id,
                                                const std::string& base,
                                                const PollTiming& timing = {});

enum class CfStage { kLive, kFailed, kPending };
[[nodiscard]] CfStage cfClassifyStage(std::string_view name, std::string_view status);

}  // namespace kestal::deploy
