// A stand-in for Vercel's REST API: one user with one team, projects by name, files by
// SHA-1, production deployments that become READY after the sites' delay.
#pragma once

#include <memory>

#include "sandbox/service.h"
#include "sandbox/sites.h"

namespace kestal::sandbox {

class Vercel final : public Service {
 public:
  static Expected<std::unique_ptr<Vercel>> Create(ServiceDeps deps, Sites& sites);

  [[nodiscard]] std::string_view Name() const override { return "vercel"; }
  void AddRoutes(Routes& routes) override;
  /// KESTAL_VERCEL_API_URL and the token as VERCEL_TOKEN.
  [[nodiscard]] EnvVars Environment() const override;

  static constexpr const char* kTeamID = "team_sandbox";

 private:
  Vercel(ServiceDeps deps, Sites& sites, std::string token)
      : Service(deps), sites_(sites), token_(std::move(token)) {}

  [[nodiscard]] Response user(const Request& r) const;
  [[nodiscard]] Response teams(const Request& r) const;
  [[nodiscard]] Response projects(const Request& r) const;
  [[nodiscard]] Response project(const Request& r) const;
  [[nodiscard]] Response createProject(const Request& r);
  [[nodiscard]] Response uploadFile(const Request& r);
  [[nodiscard]] Response createDeployment(const Request& r);
  [[nodiscard]] Response deployment(const Request& r) const;

  [[nodiscard]] bool hasProject(const std::string& name) const;

  Sites& sites_;
  const std::string token_;
};

}  // namespace kestal::sandbox
