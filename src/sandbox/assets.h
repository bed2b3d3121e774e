// The sandbox's asset host: a stand-in for the embed-auth widget that generated pages load,
// the sign-in it performs against the sandbox, and an agent that echoes every task back.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "sandbox/service.h"

namespace kestal::sandbox {

class AssetHost final : public Service {
 public:
  /// Whether an agent of that name is registered in the sandbox.
  using AgentKnown = std::function<bool(std::string_view agent)>;

  /// Pages sign in only for the sandbox's backend (whose origin `backend` holds) and for
  /// agents it knows.
  AssetHost(ServiceDeps deps, const Service& backend, AgentKnown agent_known)
      : Service(deps), backend_(backend), agent_known_(std::move(agent_known)) {}

  [[nodiscard]] std::string_view Name() const override { return "assets"; }
  void AddRoutes(Routes& routes) override;
  /// SANDBOX_ASSET_URL, for `kestal init --mode webapp --kestal-base-url`.
  [[nodiscard]] EnvVars Environment() const override;

  /// "/embed/auth.<version>.min.js", the version the page generator writes.
  [[nodiscard]] static std::string WidgetPath();

 private:
  [[nodiscard]] Response widget(const Request& r) const;
  [[nodiscard]] Response signIn(const Request& r);
  [[nodiscard]] Response signOut(const Request& r);
  [[nodiscard]] Response task(const Request& r);

  const Service& backend_;
  const AgentKnown agent_known_;
  // Sessions end with the process: a page signs in again after a restart.
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> sessions_;  // token -> agents
  size_t tasks_ = 0;
};

}  // namespace kestal::sandbox
