// The sandbox process: every service on its own loopback listener, their origins announced.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/listener.h"
#include "sandbox/network.h"
#include "sandbox/service.h"
#include "support/clock.h"
#include "support/error.h"

namespace kestal::sandbox {

struct SandboxOptions {
  int port = 0;                                         // the backend's port; 0 for a free one
  std::filesystem::path state_dir;                      // must exist or be creatable
  std::filesystem::path env_file;                       // empty: none written
  std::vector<std::filesystem::path> package_tarballs;  // the npm packages the registry serves
  std::chrono::milliseconds live_delay{1000};           // a partner deployment's time to go live
  std::optional<NetworkOptions> network;  // latency, bandwidth and faults for every service
  std::chrono::milliseconds upload_token_lifetime{0};  // Cloudflare upload tokens; 0 = forever
  bool https = false;                                  // every service over HTTPS
};

/// Hands each service its dependencies: the state store of its name, opened (loaded) on
/// the spot and owned here, and the clock.
class StateDir {
 public:
  StateDir(std::filesystem::path dir, const support::Clock& clock)
      : dir_(std::move(dir)), clock_(&clock) {}
  Expected<ServiceDeps> DepsFor(const std::string& name);

 private:
  std::filesystem::path dir_;
  const support::Clock* clock_;
  std::vector<std::unique_ptr<StateStore>> stores_;
};

/// The services of a sandbox, the backend first.
Expected<std::vector<std::unique_ptr<Service>>> MakeServices(const SandboxOptions& options,
                                                             StateDir& state);

class Sandbox {
 public:
  /// Loads every service's state, binds the listeners, prints "<name> <origin>" per service
  /// to `out`, writes the env file and starts serving.
  static Expected<std::unique_ptr<Sandbox>> Start(const SandboxOptions& options,
                                                  const support::Clock& clock, std::ostream& out);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// Stops every listener; requests in flight finish first.
  void Stop();
  /// "NAME=value" of every service, in service order.
  [[nodiscard]] EnvVars Environment() const;

 private:
  Sandbox() = default;

  /// With --https: the certificate of the services that have none of their own, and the
  /// bundle of every certificate the sandbox serves (SANDBOX_CA_BUNDLE).
  Expected<void> MakeCertificates(const std::filesystem::path& state_dir);

  std::unique_ptr<StateDir> state_;
  std::optional<TlsFiles> tls_;
  std::string ca_bundle_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::unique_ptr<Routes>> routes_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unique_ptr<Network> network_;
};

/// The env file text: one "export NAME=value" line per variable.
std::string EnvFileText(const EnvVars& vars);

}  // namespace kestal::sandbox
