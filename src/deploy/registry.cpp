// The deploy target registry.
#include "deploy/registry.h"

#include <mutex>

#include "deploy/cloudflare.h"
#include "deploy/netlify.h"
#include "deploy/vercel.h"

namespace kestal::deploy {

// Keeps the deploy targets in a map ordered by name behind a reader/writer lock. Registering
// settles name clashes by source, while lookups and listings return copies, so callers hold
// nothing that a later registration could change. Each context gets its own registry, filled with
// the built-ins before anyone sees it.
std::string_view SourceName(AdapterSource source) {
  return source == AdapterSource::kBuiltin ? "builtin" : "disk";
}

std::optional<CredentialFlowKind> ParseCredentialFlow(std::string_view text) {
  if (text == "none") {
    return CredentialFlowKind::kNone;
  }
  if (text == "api-token") {
    return CredentialFlowKind::kApiToken;
  }
  if (text == "browser-grant") {
    return CredentialFlowKind::kBrowserGrant;
  }
  return std::nullopt;
}

void Registry::Register(Adapter adapter) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(adapter.name);
  // Of the four source combinations only a built-in arriving after a plugin is dropped; the rest
  // replace. Check and insert share one exclusive lock, so no other registration can slip in
  // between.
  if (it != entries_.end() && it->second.source == AdapterSource::kDisk &&
      adapter.source == AdapterSource::kBuiltin) {
    return;
  }
  // The key needs its own copy, since the adapter is moved, name included, in the same call.
  std::string name = adapter.name;
  entries_.insert_or_assign(std::move(name), std::move(adapter));
}

std::optional<Adapter> Registry::Resolve(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The map's std::less<> lets find take the string_view without building a std::string.
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<Adapter> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Adapter> out;
  out.reserve(entries_.size());
  for (const auto& [name, adapter] : entries_) {
    out.push_back(adapter);  // std::map keeps byte order of the names
  }
  return out;
}

void registerBuiltins(Registry& registry) {
  const auto builtin = [](std::string name, std::string description, std::string env_var,
                          UploadFunc upload) {
    // Fields are filled by position, so this list must follow the declaration order of Adapter.
    return Adapter{std::move(name),         std::move(description),
                   AdapterSource::kBuiltin, CredentialFlowKind::kApiToken,
                   std::move(env_var),      "",
                   std::move(upload)};
  };
  registry.Register(builtin("cloudflare", "Cloudflare Pages (direct upload)",
                            "CLOUDFLARE_API_TOKEN", CloudflareUpload));
  registry.Register(
      builtin("vercel", "Vercel (REST file upload + deployment)", "VERCEL_TOKEN", VercelUpload));
  registry.Register(
      builtin("netlify", "Netlify (zip deploy)", "NETLIFY_AUTH_TOKEN", NetlifyUpload));
}

namespace {

// The registry as a context service: built-ins first, so that plugins may replace them.
struct BuiltinFirstRegistry {
  BuiltinFirstRegistry() { registerBuiltins(registry); }
  Registry registry;
};

}  // namespace

Registry& Targets(Context& ctx) { return ctx.services.Get<BuiltinFirstRegistry>().registry; }

}  // namespace kestal::deploy
