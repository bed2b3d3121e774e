// The per-user profiles store (contexts.json): named deployments of the platform, each
// with its branding and one API key per organization; exactly one is active.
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

namespace kestal::identity::profiles {

inline constexpr std::string_view kDefaultProfile = "kestal-network";
inline constexpr int kContextsSchemaVersion = 3;

/// One organization's key. A zero expiry means the key does not expire.
struct OrgKey {
  std::string org_name;
  std::string api_key;
  std::string key_id;
  support::Time expires_at;
  std::string unknown_fields;  // members this version does not know, kept as JSON text

  [[nodiscard]] bool IsExpired(const support::Time& now) const {
    return !expires_at.IsZero() && now.After(expires_at);
  }
  bool operator==(const OrgKey&) const = default;
};

using OrgKeys = std::map<std::string, OrgKey>;

/// One deployment. `orgs` absent (written as null) differs from an empty map ({}).
struct Profile {
  std::string base_url;  // empty: the hosted network's default backend
  bool enterprise = false;
  std::string product_name;
  std::string dashboard_base_url;
  std::string oauth_client_id;
  std::string default_org_id;
  std::optional<OrgKeys> orgs;
  std::string unknown_fields;

  /// The key of `default_org_id`, else the only key; expiry is not considered.
  [[nodiscard]] std::optional<OrgKey> DefaultOrgKey() const;
  bool operator==(const Profile&) const = default;
};

/// The whole file.
struct Contexts {
  int schema_version = kContextsSchemaVersion;
  std::string active;
  std::map<std::string, Profile> profiles;
  std::string unknown_fields;
};

struct ActiveProfile {
  std::string name;
  Profile profile;
};

/// <config dir>/contexts.json; fails when the home directory is unknown.
[[nodiscard]] Expected<std::filesystem::path> ContextsPath(const Dirs& dirs);

/// Reads the store; on first use migrates the legacy platform key out of credentials.json.
/// The result always holds the default profile and a non-empty `active`. A plain read
/// takes no lock; the migration writes under the locks like Update.
[[nodiscard]] Expected<Contexts> Load(const Dirs& dirs);
/// Writes the whole store (directory 0700, file 0600) through a temporary file and a rename.
/// A blind write: changes go through Update so that concurrent ones are not lost.
[[nodiscard]] Expected<void> Save(const Dirs& dirs, Contexts contexts);

/// Changes the store in memory; returns whether the result is to be saved.
using Change = std::function<Expected<bool>(Contexts&)>;
/// Loads, changes and saves the store while holding contexts.json.lock, so that
/// concurrent processes each see the other's change. Lock order: contexts.json before
/// credentials.json (the migration takes both); nothing takes them the other way round.
[[nodiscard]] Expected<void> Update(const Dirs& dirs, const Change& change);

/// The bytes Save writes (schema version 0 becomes 3).
std::string EncodeContexts(Contexts contexts);

/// The profile chosen by --profile, else KESTAL_PROFILE; empty when neither is set.
/// The file is not read.
std::string SelectedName(const Context& ctx);
/// Sets ProfileOverride for the rest of the process.
void SetActiveOverride(Context& ctx, std::string_view name);

/// Resolves the profile selected by `selected` (empty: the saved active one).
[[nodiscard]] Expected<ActiveProfile> Active(const Dirs& dirs, std::string_view selected);
/// Resolves the active profile: --profile, KESTAL_PROFILE, then the saved one.
[[nodiscard]] Expected<ActiveProfile> Active(const Context& ctx);

/// Makes an existing profile the saved active one.
[[nodiscard]] Expected<ActiveProfile> SetActive(const Dirs& dirs, std::string_view name);
/// Creates or replaces the whole profile; with `make_active`, also saves it as active.
[[nodiscard]] Expected<void> Upsert(const Dirs& dirs, std::string_view name, const Profile& profile,
                                    bool make_active);
[[nodiscard]] Expected<void> Remove(const Dirs& dirs, std::string_view name);
[[nodiscard]] Expected<void> Rename(const Dirs& dirs, std::string_view old_name,
                                    std::string_view new_name);

}  // namespace kestal::identity::profiles
