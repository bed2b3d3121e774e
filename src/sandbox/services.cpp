// The list of sandbox services (service.h says how to add one).
#include "sandbox/assets.h"
#include "sandbox/backend.h"
#include "sandbox/cloudflare.h"
#include "sandbox/netlify.h"
#include "sandbox/npm_registry.h"
#include "sandbox/sandbox.h"
#include "sandbox/sites.h"
#include "sandbox/vercel.h"

namespace kestal::sandbox {

namespace {

// The hosting partners, the sites they deploy to, and the asset host whose widget the
// deployed pages load.
Expected<void> addPartners(const SandboxOptions& options, StateDir& state, const Backend& backend,
                           std::vector<std::unique_ptr<Service>>& services) {
  // Sites is created first because the three partners take a reference to it. The name given to
  // DepsFor also picks the state file, here sites.json, so changing it would leave the saved state
  // behind.
  KESTAL_TRY_ASSIGN(const ServiceDeps sites_deps, state.DepsFor("sites"), "");
  KESTAL_TRY_ASSIGN(auto sites, Sites::Create(sites_deps, options.live_delay), "");
  // Taken before the unique_ptr is moved into the list. Moving the pointer leaves the Sites object
  // in place, so the reference held by the partners stays valid.
  Sites& site_host = *sites;
  KESTAL_TRY_ASSIGN(const ServiceDeps cloudflare, state.DepsFor("cloudflare"), "");
  KESTAL_TRY_ASSIGN(auto pages,
                    CloudflarePages::Create(cloudflare, site_host, options.upload_token_lifetime),
                    "");
  KESTAL_TRY_ASSIGN(const ServiceDeps netlify_deps, state.DepsFor("netlify"), "");
  KESTAL_TRY_ASSIGN(auto netlify, Netlify::Create(netlify_deps, site_host), "");
  KESTAL_TRY_ASSIGN(const ServiceDeps vercel_deps, state.DepsFor("vercel"), "");
  KESTAL_TRY_ASSIGN(auto vercel, Vercel::Create(vercel_deps, site_host), "");
  KESTAL_TRY_ASSIGN(const ServiceDeps assets, state.DepsFor("assets"), "");
  // Nothing is added until every fallible step above has succeeded. The order here is also the
  // order of the start-up lines and of the environment variables.
  services.push_back(std::move(pages));
  services.push_back(std::move(netlify));
  services.push_back(std::move(vercel));
  services.push_back(std::move(sites));
  // The callback holds a reference to the backend, which must therefore live as long as the asset
  // host; both end up in the same service list.
  services.push_back(std::make_unique<AssetHost>(
      assets, backend, [&backend](std::string_view agent) { return backend.HasAgent(agent); }));
  return {};
}

// The npm registry's packages, one version of each.
Expected<std::vector<NpmPackage>> loadPackages(const std::vector<std::filesystem::path>& tarballs) {
  std::vector<NpmPackage> packages;
  for (const auto& tarball : tarballs) {
    KESTAL_TRY_ASSIGN(auto package, LoadNpmPackage(tarball), "");
    // Compares names only, so two versions of one package are refused just like the same archive
    // given twice. The first duplicate fails the whole start.
    for (const NpmPackage& loaded : packages) {
      if (loaded.Name() == package.Name()) {
        return Fail("two archives of " + package.Name() + ": the registry serves one version");
      }
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

}  // namespace

Expected<std::vector<std::unique_ptr<Service>>> MakeServices(const SandboxOptions& options,
                                                             StateDir& state) {
  std::vector<std::unique_ptr<Service>> services;
  KESTAL_TRY_ASSIGN(const ServiceDeps backend, state.DepsFor("backend"), "");
  auto backend_service = std::make_unique<Backend>(backend);
  // Still valid after the move below, since only the pointer changes hands. addPartners needs the
  // backend by its concrete type, which the list no longer shows.
  const Backend& registry = *backend_service;
  // The backend has to stay at index 0: Sandbox::Start gives the port from the options to the
  // first service.
  services.push_back(std::move(backend_service));

  KESTAL_TRY_ASSIGN(auto packages, loadPackages(options.package_tarballs), "--package");
  KESTAL_TRY_ASSIGN(const ServiceDeps npm, state.DepsFor("npm"), "");
  services.push_back(std::make_unique<NpmRegistry>(npm, std::move(packages)));
  KESTAL_TRY(addPartners(options, state, registry, services), "");
  return services;
}

}  // namespace kestal::sandbox
