// contexts.json: read afresh by every operation, rewritten whole through a temporary
// file and a rename so that a failed write never loses the stored keys, and changed
// only under its lock so that concurrent runs do not lose each other's profiles.
#include "identity/profiles.h"

#include <nlohmann/json.hpp>

#include "file_limits.h"
#include "identity/credentials.h"
#include "identity/store_json.h"
#include "support/file_lock.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/json_member.h"
#include "support/strings.h"

namespace kestal::identity::profiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Keeps named profiles with their organization keys in a JSON file and picks the profile a command
// works with. An operation resolves the path, and Read decodes the file into a Contexts value or,
// when it is missing, moves a legacy platform key in. Update holds the lock around reading, a
// caller's change and the write; SetActive, Upsert, Remove and Rename are changes passed to it.
// Members the decoders do not know travel in unknown_fields and are appended again on encoding, so
// a rewrite keeps them.
Error NotFound(std::string_view name, std::string_view suffix = "") {
  return Error("profile " + support::Quote(name) + " not found" + std::string(suffix),
               ErrorKind::kNotFound);
}

// A JSON null gives a default OrgKey, while any other value that is not an object, such as a
// string or an array, is an error.
Expected<OrgKey> DecodeOrgKey(const ordered_json& v) {
  OrgKey k;
  if (v.is_null()) {
    return k;
  }
  if (!v.is_object()) {
    return Fail(support::UnmarshalError(v, "org key"));
  }
  KESTAL_TRY(store_json::ReadString(v, "org_name", k.org_name), "");
  KESTAL_TRY(store_json::ReadString(v, "api_key", k.api_key), "");
  KESTAL_TRY(store_json::ReadString(v, "key_id", k.key_id), "");
  KESTAL_TRY(store_json::ReadTime(v, "expires_at", k.expires_at), "");
  // This list must name each member read above. One left out would also be collected as unknown
  // and handed to AppendUnknownMembers on the next write.
  k.unknown_fields = store_json::UnknownMembers(v, {"org_name", "api_key", "key_id", "expires_at"});
  return k;
}

Expected<Profile> DecodeProfile(const ordered_json& v) {
  Profile p;
  if (v.is_null()) {
    return p;
  }
  if (!v.is_object()) {
    return Fail(support::UnmarshalError(v, "profile"));
  }
  KESTAL_TRY(store_json::ReadString(v, "base_url", p.base_url), "");
  KESTAL_TRY(store_json::ReadBool(v, "enterprise", p.enterprise), "");
  KESTAL_TRY(store_json::ReadString(v, "product_name", p.product_name), "");
  KESTAL_TRY(store_json::ReadString(v, "dashboard_base_url", p.dashboard_base_url), "");
  KESTAL_TRY(store_json::ReadString(v, "oauth_client_id", p.oauth_client_id), "");
  KESTAL_TRY(store_json::ReadString(v, "default_org_id", p.default_org_id), "");
  // An absent or null member leaves p.orgs without a value, while {} gives an empty map.
  // EncodeProfile writes the first as null and the second as {}, so the two stay distinct across a
  // rewrite.
  const auto orgs = v.find("orgs");
  if (orgs != v.end() && !orgs->is_null()) {
    if (!orgs->is_object()) {
      return Fail(support::UnmarshalError(*orgs, "field orgs"));
    }
    p.orgs.emplace();
    for (const auto& [id, key] : orgs->items()) {
      // One bad key fails the profile and with it the whole file, so no caller gets a partial
      // store that a later write would make permanent.
      KESTAL_TRY_ASSIGN((*p.orgs)[id], DecodeOrgKey(key), "");
    }
  }
  p.unknown_fields =
      store_json::UnknownMembers(v, {"base_url", "enterprise", "product_name", "dashboard_base_url",
                                     "oauth_client_id", "default_org_id", "orgs"});
  return p;
}

Expected<Contexts> DecodeContexts(const ordered_json& doc) {
  Contexts c;
  // Zero stands for a document that gives no version. It passes the check in Decode, and
  // EncodeContexts replaces it with kContextsSchemaVersion.
  c.schema_version = 0;
  if (doc.is_null()) {
    return c;
  }
  if (!doc.is_object()) {
    return Fail(support::UnmarshalError(doc, "contexts"));
  }
  KESTAL_TRY(store_json::ReadInt(doc, "schema_version", c.schema_version), "");
  KESTAL_TRY(store_json::ReadString(doc, "active", c.active), "");
  const auto profiles = doc.find("profiles");
  if (profiles != doc.end() && !profiles->is_null()) {
    if (!profiles->is_object()) {
      return Fail(support::UnmarshalError(*profiles, "field profiles"));
    }
    for (const auto& [name, profile] : profiles->items()) {
      KESTAL_TRY_ASSIGN(c.profiles[name], DecodeProfile(profile), "");
    }
  }
  c.unknown_fields = store_json::UnknownMembers(doc, {"schema_version", "active", "profiles"});
  return c;
}

ordered_json EncodeProfile(const Profile& p) {
  ordered_json out = ordered_json::object();
  // Empty strings are left out of the file, whereas enterprise and orgs are written whatever their
  // value.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) {
      out[key] = v;
    }
  };
  put("base_url", p.base_url);
  out["enterprise"] = p.enterprise;
  put("product_name", p.product_name);
  put("dashboard_base_url", p.dashboard_base_url);
  put("oauth_client_id", p.oauth_client_id);
  put("default_org_id", p.default_org_id);
  if (!p.orgs) {
    out["orgs"] = nullptr;
  } else {
    ordered_json orgs = ordered_json::object();
    for (const auto& [id, k] : *p.orgs) {
      // Unlike the profile's own strings, these members are written even when they are empty.
      ordered_json key{{"org_name", k.org_name},
                       {"api_key", k.api_key},
                       {"key_id", k.key_id},
                       {"expires_at", support::FormatTime(k.expires_at)}};
      store_json::AppendUnknownMembers(key, k.unknown_fields);
      orgs[id] = std::move(key);
    }
    out["orgs"] = std::move(orgs);
  }
  store_json::AppendUnknownMembers(out, p.unknown_fields);
  return out;
}

// In memory only: the default profile always exists and something is always active.
void EnsureDefault(Contexts& c) {
  const std::string def(kDefaultProfile);
  if (!c.profiles.contains(def)) {
    c.profiles[def].orgs.emplace();
  }
  // Just an empty name is filled in. One that matches no profile is kept, and Active later reports
  // it as not found.
  if (c.active.empty()) {
    c.active = def;
  }
}

Expected<Contexts> Decode(const fs::path& path, std::string_view text) {
  const std::string prefix = "failed to parse " + path.string();
  KESTAL_TRY_ASSIGN(ordered_json doc, support::ParseOrderedJson(text), prefix);
  KESTAL_TRY_ASSIGN(Contexts c, DecodeContexts(doc), prefix);
  // Only newer files are refused. An older nonzero version is accepted and written back with its
  // own number, not raised to the current one.
  if (c.schema_version > kContextsSchemaVersion) {
    return Fail("contexts file version " + std::to_string(c.schema_version) +
                " is not supported — please upgrade kestal");
  }
  EnsureDefault(c);
  return c;
}

// The directory comes first because the lock may be taken before any store has been written.
// Locking the link's target, the path Write replaces, makes runs that reach one store through
// different links share a lock.
Expected<support::FileLock> LockStore(const fs::path& path) {
  KESTAL_TRY(support::MakeDirs(path.parent_path(), 0700), "");
  return support::FileLock::Acquire(support::LinkTarget(path));
}

// Takes no lock itself; Update and the migration already hold it when they call. The directory is
// made here too because Save arrives without having gone through LockStore.
Expected<void> Write(const fs::path& path, Contexts contexts) {
  KESTAL_TRY(support::MakeDirs(path.parent_path(), 0700), "");
  // Replaced whole: a crash or a full disk mid-write must not destroy every key. A store kept
  // elsewhere through a link (a dotfiles checkout) stays linked.
  return support::AtomicWrite(support::LinkTarget(path), EncodeContexts(std::move(contexts)),
                              {.mode = 0600});
}

// The legacy platform key that first use moves here; none when there is nothing to move.
std::optional<auth::Credentials> LegacyKey(const Dirs& dirs) {
  auto cred = auth::Load(dirs);
  // A credentials file that fails to load counts as having nothing to move, so it does not stop
  // the profiles from being used.
  if (!cred || cred->api_key.empty()) {
    return std::nullopt;
  }
  return std::move(*cred);
}

// First use, with the store's lock held and the file known to be missing: a platform key
// in credentials.json moves into the default profile.
Expected<Contexts> MigrateHeld(const Dirs& dirs, const fs::path& path) {
  Contexts c;
  c.active = std::string(kDefaultProfile);
  const auto cred = LegacyKey(dirs);
  if (!cred) {
    EnsureDefault(c);
    return c;
  }
  Profile p;
  p.orgs.emplace();
  // The organization id is the map key, so a platform key without one cannot be stored. The
  // default profile is then written with an empty orgs map, and since the file now exists the
  // migration is not tried again.
  const bool stored = !cred->org_id.empty();
  if (stored) {
    p.default_org_id = cred->org_id;
    (*p.orgs)[cred->org_id] = OrgKey{cred->org_name, cred->api_key, cred->key_id, cred->expires_at};
  }
  c.profiles[std::string(kDefaultProfile)] = std::move(p);
  // A failed write returns before the deletion below, so the legacy key is still there for the
  // next attempt.
  KESTAL_TRY(Write(path, c), "");
  // Only after the key is safely in contexts.json; a key without an organization has
  // no slot here and stays where the legacy lookup still finds it. Deleting takes
  // credentials.json's lock inside this store's: the one order both are taken in.
  if (stored) {
    // A deletion that fails does not fail the migration, because the key is already in its new
    // place. The copy left behind is not moved again while contexts.json exists.
    if (auto cred_path = auth::CredentialsPath(dirs)) {
      (void)auth::DeleteProviderCredential(*cred_path, auth::kPlatformProvider);
    }
  }
  return c;
}

// Reads the store; `locked` says whether the caller holds its lock. Without it, a
// migration that has something to write takes the lock and looks again, since another
// process may have migrated meanwhile.
Expected<Contexts> Read(const Dirs& dirs, const fs::path& path, bool locked) {
  auto text = support::ReadFile(path, file_limits::kStore);
  if (text) {
    return Decode(path, *text);
  }
  // A file that exists but cannot be read returns its error. Treated as missing, it could be
  // replaced by the migration and its keys lost.
  if (!text.error().Is(ErrorKind::kFileNotExist)) {
    return Fail(text.error());
  }
  if (locked) {
    return MigrateHeld(dirs, path);
  }
  // The key is loaded here just to see whether there is one; MigrateHeld loads it again under the
  // lock, as it may have changed by then.
  if (!LegacyKey(dirs)) {
    Contexts c;
    EnsureDefault(c);
    return c;  // nothing to migrate, so nothing is written and no lock is needed
  }
  KESTAL_TRY_ASSIGN(const support::FileLock lock, LockStore(path), "");
  // This recurses once at most: with locked set, Read either decodes a file another process has
  // written meanwhile or migrates, and never comes back to the lock. The lock is held until that
  // call has returned.
  return Read(dirs, path, true);
}

}  // namespace

// The default id is tried first, and an id without a key falls through to the rule for a single
// key. With default_org_id "a", a map holding just "b" gives b's key, while one holding "b" and
// "c" gives nothing, as neither is preferred.
std::optional<OrgKey> Profile::DefaultOrgKey() const {
  if (!orgs) {
    return std::nullopt;
  }
  if (!default_org_id.empty()) {
    if (const auto it = orgs->find(default_org_id); it != orgs->end()) {
      return it->second;
    }
  }
  if (orgs->size() == 1) {
    return orgs->begin()->second;
  }
  return std::nullopt;
}

Expected<std::filesystem::path> ContextsPath(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(auto dir, auth::UserConfigDir(dirs), "");
  return dir / "contexts.json";
}

std::string EncodeContexts(Contexts c) {
  if (c.schema_version == 0) {
    c.schema_version = kContextsSchemaVersion;
  }
  ordered_json profiles = ordered_json::object();
  for (const auto& [name, p] : c.profiles) {
    profiles[name] = EncodeProfile(p);
  }
  ordered_json out = ordered_json::object();
  out["schema_version"] = c.schema_version;
  out["active"] = c.active;
  out["profiles"] = std::move(profiles);
  store_json::AppendUnknownMembers(out, c.unknown_fields);
  return support::WriteJson(out);
}

Expected<Contexts> Load(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(auto path, ContextsPath(dirs), "");
  // With locked false, a plain load takes the lock only when a legacy key has to be moved, and in
  // that case it also writes the file.
  return Read(dirs, path, false);
}

Expected<void> Save(const Dirs& dirs, Contexts contexts) {
  KESTAL_TRY_ASSIGN(auto path, ContextsPath(dirs), "");
  return Write(path, std::move(contexts));
}

Expected<void> Update(const Dirs& dirs, const Change& change) {
  KESTAL_TRY_ASSIGN(auto path, ContextsPath(dirs), "");
  // Held until the function returns. Were it released between the read and the write, two runs
  // could start from the same content and the later write would drop the earlier change.
  KESTAL_TRY_ASSIGN(const support::FileLock lock, LockStore(path), "");
  // Passing true keeps Read from taking the same lock again. A migration writes by itself at this
  // point, so contexts.json can appear even if the change then fails or returns false.
  KESTAL_TRY_ASSIGN(Contexts c, Read(dirs, path, true), "");
  KESTAL_TRY_ASSIGN(const bool changed, change(c), "");
  if (!changed) {
    return {};
  }
  return Write(path, std::move(c));
}

// An empty result means that nothing was selected, and Active then uses the name stored in the
// file.
std::string SelectedName(const Context& ctx) {
  if (!ctx.settings.profile_override.empty()) {
    return ctx.settings.profile_override;
  }
  return ctx.env.Get("KESTAL_PROFILE");
}

void SetActiveOverride(Context& ctx, std::string_view name) {
  ctx.settings.profile_override = std::string(name);
}

Expected<ActiveProfile> Active(const Dirs& dirs, std::string_view selected) {
  KESTAL_TRY_ASSIGN(Contexts c, Load(dirs), "");
  // With "work" active in the file and KESTAL_PROFILE set to "ci", the name is "ci" unless an
  // override is set. The stored active name stays as it is.
  const std::string name = selected.empty() ? c.active : std::string(selected);
  const auto it = c.profiles.find(name);
  // A selected name that does not exist is an error, not a reason to fall back to the default
  // profile.
  if (it == c.profiles.end()) {
    return Fail(NotFound(name, " — run 'kestal profile list'"));
  }
  return ActiveProfile{name, it->second};
}

Expected<ActiveProfile> Active(const Context& ctx) { return Active(ctx.dirs, SelectedName(ctx)); }

Expected<ActiveProfile> SetActive(const Dirs& dirs, std::string_view name) {
  // Filled inside the change, from the content read under the lock, and returned only once the
  // write has succeeded.
  ActiveProfile result;
  KESTAL_TRY(Update(dirs,
                    [&](Contexts& c) -> Expected<bool> {
                      const auto it = c.profiles.find(std::string(name));
                      if (it == c.profiles.end()) {
                        return Fail(NotFound(name));
                      }
                      result = ActiveProfile{std::string(name), it->second};
                      c.active = std::string(name);
                      return true;
                    }),
             "");
  return result;
}

Expected<void> Upsert(const Dirs& dirs, std::string_view name, const Profile& profile,
                      bool make_active) {
  return Update(dirs, [&](Contexts& c) -> Expected<bool> {
    // The assignment replaces the whole entry, orgs and unknown_fields included. Nothing is
    // merged, so a caller that wants to keep existing keys must pass them in the profile.
    c.profiles[std::string(name)] = profile;
    if (make_active) {
      c.active = std::string(name);
    }
    return true;
  });
}

Expected<void> Remove(const Dirs& dirs, std::string_view name) {
  // Refused before the lock is taken. If it were removed, EnsureDefault would bring it back on the
  // next read without its keys.
  if (name == kDefaultProfile) {
    return Fail("cannot remove the " + support::Quote(name) + " profile");
  }
  return Update(dirs, [&](Contexts& c) -> Expected<bool> {
    if (c.profiles.erase(std::string(name)) == 0) {
      return Fail(NotFound(name));
    }
    // The active name must not go on pointing at the erased profile. The default one is there to
    // take over, because Read has run EnsureDefault.
    if (c.active == name) {
      c.active = std::string(kDefaultProfile);
    }
    return true;
  });
}

Expected<void> Rename(const Dirs& dirs, std::string_view old_name, std::string_view new_name) {
  // After such a rename the next read would create a new, empty default profile beside the renamed
  // one.
  if (old_name == kDefaultProfile) {
    return Fail("cannot rename the " + support::Quote(old_name) + " profile");
  }
  if (new_name.empty()) {
    return Fail("new profile name cannot be empty");
  }
  return Update(dirs, [&](Contexts& c) -> Expected<bool> {
    const auto it = c.profiles.find(std::string(old_name));
    if (it == c.profiles.end()) {
      return Fail(NotFound(old_name));
    }
    // Checked before anything moves, since the assignment below would replace the other profile.
    // Renaming a profile to its own name ends here too, with "already exists".
    if (c.profiles.contains(std::string(new_name))) {
      return Fail("profile " + support::Quote(new_name) + " already exists");
    }
    // The content is moved out first because the erase destroys the element that it refers to.
    Profile moved = std::move(it->second);
    c.profiles.erase(it);
    c.profiles[std::string(new_name)] = std::move(moved);
    // An active profile stays active under its new name; otherwise the file would name one that no
    // longer exists.
    if (c.active == old_name) {
      c.active = std::string(new_name);
    }
    return true;
  });
}

}  // namespace kestal::identity::profiles
