// A sandbox service: one stand-in for a hosted service, on a loopback origin of its own.
//
// Adding a service:
//  1. Derive from Service in a file of its own (src/sandbox/<name>.cpp/.h): Name() is the
//     service's short name, which also names its state file (<state dir>/<name>.json) and
//     its line in the start-up output; AddRoutes() registers "METHOD /path/{param}" handlers.
//  2. Keep everything that must survive a restart in `state()` (StateStore::Update writes it
//     through); anything else (pending sign-ins, caches) may live in members guarded by a
//     mutex of the service, since handlers run on several threads at once.
//  3. Environment() returns the NAME=value pairs that point kestal at the service (they
//     become `export` lines of --env-file); origin() is known by then.
//  4. Add it to MakeServices() in services.cpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/routes.h"
#include "sandbox/state_store.h"
#include "sandbox/tls.h"
#include "support/clock.h"

namespace kestal::sandbox {

/// What every service is given: its state and the clock its expiries are measured with.
struct ServiceDeps {
  StateStore* state = nullptr;
  const support::Clock* clock = nullptr;
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

class Service {
 public:
  explicit Service(ServiceDeps deps) : deps_(deps) {}
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] virtual std::string_view Name() const = 0;
  virtual void AddRoutes(Routes& routes) = 0;
  [[nodiscard]] virtual EnvVars Environment() const = 0;
  /// A service that must be reached over HTTPS returns its certificate; its origin is then
  /// "https://127.0.0.1:PORT".
  [[nodiscard]] virtual const TlsFiles* Tls() const { return nullptr; }

  /// "http://127.0.0.1:PORT" (or https), set once the listener is bound and before any request.
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  [[nodiscard]] const std::string& origin() const { return origin_; }

 protected:
  [[nodiscard]] StateStore& state() const { return *deps_.state; }
  [[nodiscard]] const support::Clock& clock() const { return *deps_.clock; }

 private:
  ServiceDeps deps_;
  std::string origin_;
};

}  // namespace kestal::sandbox
