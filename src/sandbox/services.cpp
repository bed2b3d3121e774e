// The list of sandbox services (service.h says how to add one).
#include "sandbox/backend.h"
#include "sandbox/npm_registry.h"
#include "sandbox/sandbox.h"

namespace kestal::sandbox {

Expected<std::vector<std::unique_ptr<Service>>> MakeServices(const SandboxOptions& options,
                                                             StateDir& state) {
  std::vector<std::unique_ptr<Service>> services;
  KESTAL_TRY_ASSIGN(const ServiceDeps backend, state.DepsFor("backend"), "");
  services.push_back(std::make_unique<Backend>(backend));

  NpmPackage package;
  if (!options.package_tarball.empty()) {
    KESTAL_TRY_ASSIGN(package, LoadNpmPackage(options.package_tarball, options.package_version),
                      "--package");
  }
  KESTAL_TRY_ASSIGN(const ServiceDeps npm, state.DepsFor("npm"), "");
  services.push_back(std::make_unique<NpmRegistry>(npm, std::move(package)));
  return services;
}

}  // namespace kestal::sandbox
