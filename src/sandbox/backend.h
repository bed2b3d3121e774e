// The platform backend: sign-in, organizations and API keys, the registry, invitations.
#pragma once

#include "sandbox/service.h"

namespace kestal::sandbox {

class Backend final : public Service {
 public:
  explicit Backend(ServiceDeps deps) : Service(deps) {}

  [[nodiscard]] std::string_view Name() const override { return "backend"; }
  void AddRoutes(Routes& routes) override;
  [[nodiscard]] EnvVars Environment() const override;
  /// Whether an agent of that name is registered.
  [[nodiscard]] bool HasAgent(std::string_view agent) const;

 private:
  Response RemoteConfig(const Request& request) const;
  Response CliConfig(const Request& request) const;
};

}  // namespace kestal::sandbox
