// The per-user credentials file: partner API tokens and, from older layouts, the
// platform's own API key; plus the records that credential flows hand to deploy adapters.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"
#include "support/time.h"

namespace kestal::identity::auth {

inline constexpr std::string_view kPlatformProvider = "kestal";
inline constexpr std::string_view kMintApiToken = "api_token";
inline constexpr std::string_view kMintApiTokenViaBrowser = "api_token_via_browser";
inline constexpr int kCredentialsSchemaVersion = 3;

/// One provider's entry. Empty strings and an absent expiry are not written.
struct ProviderEntry {
  std::string mint_method;
  std::string access_token;
  std::string api_key;
  std::string org_id;
  std::string org_name;
  std::string key_id;
  std::optional<support::Time> expires_at;
  std::string unknown_fields;  // members this version does not know, kept as JSON text

  bool operator==(const ProviderEntry&) const = default;
};

/// The whole file: a schema version and the entries by provider name. Entries that do
/// not decode are kept as JSON text and written back unchanged unless replaced or deleted.
struct AllCredentials {
  int schema_version = kCredentialsSchemaVersion;
  std::map<std::string, ProviderEntry> providers;
  std::map<std::string, std::string> undecoded;

  /// Sets or removes one provider's entry, whichever form it had.
  void Set(std::string_view provider, ProviderEntry entry);
  void Erase(std::string_view provider);
};

/// The platform credential as one record. A zero expiry means it never expires.
struct Credentials {
  int schema_version = 0;
  std::string api_key;
  std::string org_id;
  std::string org_name;
  std::string key_id;
  support::Time expires_at;

  [[nodiscard]] bool IsExpired(const support::Time& now) const {
    return !expires_at.IsZero() && now.After(expires_at);
  }
};

using CredentialKind = std::string;
inline constexpr std::string_view kCredentialKindApiToken = "api_token";

/// What a credential flow hands to a deploy adapter.
struct ProviderCredentials {
  std::string provider;
  CredentialKind kind;
  std::string access_token;
  std::string refresh_token;                // empty for "api_token" credentials
  std::optional<support::Time> expires_at;  // absent for "api_token" credentials
};

/// Obtains a partner credential (from the environment, the store, or the user).
class CredentialFlow {
 public:
  virtual ~CredentialFlow() = default;
  [[nodiscard]] virtual Expected<ProviderCredentials> Ensure(Context& ctx) = 0;
  [[nodiscard]] virtual std::string Provider() const = 0;
};

/// The per-user configuration directory ($XDG_CONFIG_HOME/kestal or ~/.config/kestal);
/// fails when it is derived from a home directory that is unknown.
[[nodiscard]] Expected<std::filesystem::path> UserConfigDir(const Dirs& dirs);

/// <config dir>/credentials.json.
[[nodiscard]] Expected<std::filesystem::path> CredentialsPath(const Dirs& dirs);

/// Reads the file; a missing file is an empty record. A schema-2 file is converted and
/// written back as schema 3 during the read, under the file's lock.
[[nodiscard]] Expected<AllCredentials> LoadAll(const std::filesystem::path& path);
/// Writes the record as schema 3 (directory 0700, file 0600), replacing the file whole.
/// A blind write: changes go through UpdateAll so that concurrent ones are not lost.
[[nodiscard]] Expected<void> SaveAll(const std::filesystem::path& path, AllCredentials record);

/// Changes the record in memory; returns whether the result is to be saved.
using CredentialsChange = std::function<Expected<bool>(AllCredentials&)>;
/// Loads, changes and saves the file while holding "<path>.lock". Taken after
/// contexts.json's lock when both are needed, never before it.
[[nodiscard]] Expected<void> UpdateAll(const std::filesystem::path& path,
                                       const CredentialsChange& change);

[[nodiscard]] Expected<std::optional<ProviderEntry>> GetProviderCredential(
    const std::filesystem::path& path, std::string_view provider);
[[nodiscard]] Expected<void> SetProviderCredential(const std::filesystem::path& path,
                                                   std::string_view provider,
                                                   const ProviderEntry& entry);
/// Rewrites the file even when the provider is absent (creating it if needed).
[[nodiscard]] Expected<void> DeleteProviderCredential(const std::filesystem::path& path,
                                                      std::string_view provider);

/// The platform entry. A missing file fails with the file system's "stat" error
/// (ErrorKind::kFileNotExist), so callers can tell it apart.
[[nodiscard]] Expected<Credentials> Load(const Dirs& dirs);

/// The bytes SaveAll writes (sorted top-level keys, two-space indent, no newline).
std::string EncodeCredentials(const AllCredentials& record);

}  // namespace kestal::identity::auth
