// A stand-in for Netlify's API: one user, sites with unique names listed a page at a time,
// zip deploys that turn "ready" after the sites' delay.
#pragma once

#include <memory>

#include "sandbox/service.h"
#include "sandbox/sites.h"

namespace kestal::sandbox {

class Netlify final : public Service {
 public:
  static Expected<std::unique_ptr<Netlify>> Create(ServiceDeps deps, Sites& sites);

  [[nodiscard]] std::string_view Name() const override { return "netlify"; }
  void AddRoutes(Routes& routes) override;
  /// KESTAL_NETLIFY_API_URL and the token as NETLIFY_AUTH_TOKEN.
  [[nodiscard]] EnvVars Environment() const override;

 private:
  Netlify(ServiceDeps deps, Sites& sites, std::string token)
      : Service(deps), sites_(sites), token_(std::move(token)) {}

  [[nodiscard]] Response user(const Request& r) const;
  [[nodiscard]] Response listSites(const Request& r) const;
  [[nodiscard]] Response createSite(const Request& r);
  [[nodiscard]] Response site(const Request& r) const;
  [[nodiscard]] Response createDeploy(const Request& r);
  [[nodiscard]] Response deploy(const Request& r) const;

  [[nodiscard]] nlohmann::json siteJson(const std::string& id, const std::string& name) const;
  /// The site's name, "" when there is no site of that id.
  [[nodiscard]] std::string siteName(const std::string& id) const;

  Sites& sites_;
  const std::string token_;
};

}  // namespace kestal::sandbox
