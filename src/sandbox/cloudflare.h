// A stand-in for Cloudflare Pages' direct-upload API: one account, projects by name, assets
// kept by hash across deployments, deployments that go live after the sites' delay.
#pragma once

#include <chrono>
#include <memory>

#include "sandbox/service.h"
#include "sandbox/sites.h"

namespace kestal::sandbox {

class CloudflarePages final : public Service {
 public:
  /// With a `token_lifetime`, each upload token is good for that long after it was
  /// handed out (uploads with an older one get 401); without, one token lasts forever.
  static Expected<std::unique_ptr<CloudflarePages>> Create(
      ServiceDeps deps, Sites& sites, std::chrono::milliseconds token_lifetime = {});

  [[nodiscard]] std::string_view Name() const override { return "cloudflare"; }
  void AddRoutes(Routes& routes) override;
  /// KESTAL_CLOUDFLARE_API_URL and the API token as CLOUDFLARE_API_TOKEN.
  [[nodiscard]] EnvVars Environment() const override;

  static constexpr const char* kAccountID = "acc_sandbox";

 private:
  CloudflarePages(ServiceDeps deps, Sites& sites, std::string token, std::string upload_jwt,
                  std::chrono::milliseconds token_lifetime)
      : Service(deps),
        sites_(sites),
        token_(std::move(token)),
        upload_jwt_(std::move(upload_jwt)),
        token_lifetime_(token_lifetime) {}

  /// The upload token to hand out now.
  [[nodiscard]] std::string IssueUploadToken() const;
  /// Whether `bearer` is an upload token that has not expired.
  [[nodiscard]] bool UploadTokenValid(const std::string& bearer) const;

  // Each checks its own token, then answers.
  [[nodiscard]] Response accounts(const Request& r) const;
  [[nodiscard]] Response project(const Request& r) const;
  [[nodiscard]] Response createProject(const Request& r);
  [[nodiscard]] Response uploadToken(const Request& r) const;
  [[nodiscard]] Response checkMissing(const Request& r) const;
  [[nodiscard]] Response upload(const Request& r);
  [[nodiscard]] Response upsertHashes(const Request& r) const;
  [[nodiscard]] Response createDeployment(const Request& r);
  [[nodiscard]] Response deployment(const Request& r) const;
  /// GET /sandbox/stats: {"uploadedAssets": N}, the assets received by upload since the
  /// state was created (the same asset sent twice counts twice).
  [[nodiscard]] Response stats(const Request& r) const;

  /// The refusal for a request without the API token or to another account; nullopt when
  /// the request may go on. `project` also requires the project to exist.
  [[nodiscard]] std::optional<Response> refuse(const Request& r, bool project) const;

  Sites& sites_;
  const std::string token_;
  const std::string upload_jwt_;
  const std::chrono::milliseconds token_lifetime_;
};

}  // namespace kestal::sandbox
