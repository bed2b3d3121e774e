// Deploy targets: the built-in hosting partners and the user's plugins, by name.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "identity/credentials.h"
#include "support/error.h"

namespace kestal::deploy {

/// Where a target comes from.
enum class AdapterSource { kBuiltin, kDisk };
/// "builtin" or "disk", as `deploy --list` shows it.
std::string_view SourceName(AdapterSource source);

/// How the deploy command obtains a target's credential.
enum class CredentialFlowKind { kNone, kApiToken, kBrowserGrant };
/// The manifest spelling ("none", "api-token", "browser-grant"); nullopt for another text.
std::optional<CredentialFlowKind> ParseCredentialFlow(std::string_view text);

/// Puts the assets directory on the internet and returns the public URL. The
/// credential may be absent; the context's cancel token stops the upload.
using UploadFunc = std::function<Expected<std::string>(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir)>;

struct Adapter {
  std::string name;
  std::string description;
  AdapterSource source = AdapterSource::kDisk;
  CredentialFlowKind credential = CredentialFlowKind::kNone;
  std::string credential_env_var;
  std::string credential_prompt;
  UploadFunc upload;
};

/// Targets by name. Register takes the lock exclusively, Resolve and List shared.
class Registry {
 public:
  /// Adds or replaces the entry of adapter.name, except that a built-in never
  /// replaces a plugin: a plugin named after a built-in wins in either order.
  void Register(Adapter adapter);
  [[nodiscard]] std::optional<Adapter> Resolve(std::string_view name) const;
  /// A copy of every entry in ascending byte order of name.
  [[nodiscard]] std::vector<Adapter> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Adapter, std::less<>> entries_;
};

/// Registers cloudflare, vercel and netlify, in that order.
void registerBuiltins(Registry& registry);

/// The context's registry, made with the built-ins on first use (plugins are added at
/// start-up).
Registry& Targets(Context& ctx);

}  // namespace kestal::deploy
