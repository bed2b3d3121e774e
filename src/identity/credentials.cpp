// credentials.json: read with its legacy layouts, written whole through a fresh
// 0600 temporary file and a rename, changed only under its lock; what this version
// cannot decode is written back as it was read.
#include "identity/credentials.h"

#include <sys/stat.h>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "file_limits.h"
#include "identity/store_json.h"
#include "support/file_lock.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/json_member.h"

namespace kestal::identity::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Turns the credentials JSON into an AllCredentials record and back, and puts each change through
// one locked read-modify-write. Read parses the text and goes by its schema_version: schema 3 goes
// to DecodeV3, schema 2 to MigrateV2 and then SaveAll. Setting or deleting a provider is a small
// callback given to UpdateAll, which takes the lock, calls Read, runs the callback and ends in
// SaveAll. Entries that decode land in providers and the others in undecoded; EncodeCredentials
// merges the two again, so saving one provider does not lose the rest.
Expected<ProviderEntry> DecodeEntry(const ordered_json& value) {
  ProviderEntry e;
  if (value.is_null()) {
    return e;
  }
  if (!value.is_object()) {
    return Fail(support::UnmarshalError(value, "provider entry"));
  }
  KESTAL_TRY(store_json::ReadString(value, "mint_method", e.mint_method), "");
  KESTAL_TRY(store_json::ReadString(value, "access_token", e.access_token), "");
  KESTAL_TRY(store_json::ReadString(value, "api_key", e.api_key), "");
  KESTAL_TRY(store_json::ReadString(value, "org_id", e.org_id), "");
  KESTAL_TRY(store_json::ReadString(value, "org_name", e.org_name), "");
  KESTAL_TRY(store_json::ReadString(value, "key_id", e.key_id), "");
  KESTAL_TRY(store_json::ReadOptionalTime(value, "expires_at", e.expires_at), "");
  // This list must name each member read above; one left out would be decoded and also kept as
  // unknown.
  e.unknown_fields = store_json::UnknownMembers(
      value,
      {"mint_method", "access_token", "api_key", "org_id", "org_name", "key_id", "expires_at"});
  return e;
}

ordered_json EncodeEntry(const ProviderEntry& e) {
  // ordered_json keeps insertion order, so the order of the statements below is the order of the
  // members in the file.
  ordered_json out = ordered_json::object();
  out["mint_method"] = e.mint_method;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) {
      out[key] = v;
    }
  };
  put("access_token", e.access_token);
  put("api_key", e.api_key);
  put("org_id", e.org_id);
  put("org_name", e.org_name);
  put("key_id", e.key_id);
  if (e.expires_at) {
    out["expires_at"] = support::FormatTime(*e.expires_at);
  }
  // Added last: an entry read as z, access_token, a, mint_method is written as mint_method,
  // access_token, z, a.
  store_json::AppendUnknownMembers(out, e.unknown_fields);
  return out;
}

// Entries that do not decode (a number, a string, a mistyped field) are kept as read.
Expected<AllCredentials> DecodeV3(const ordered_json& doc) {
  AllCredentials record;
  KESTAL_TRY(store_json::ReadInt(doc, "schema_version", record.schema_version), "");
  for (const auto& [key, value] : doc.items()) {
    if (key == "schema_version") {
      continue;
    }
    // A null entry reads as an empty one but is kept as null, like any other oddity.
    auto entry = value.is_null() ? Expected<ProviderEntry>(Fail("null entry")) : DecodeEntry(value);
    // The decode error is dropped and the read goes on: with "extra": 42 beside a sound "vercel",
    // 42 is kept as text and vercel is still usable.
    if (entry) {
      record.providers[key] = std::move(*entry);
    } else {
      record.undecoded[key] = store_json::KeepValue(value);
    }
  }
  return record;
}

// Schema 2 holds one credential in top-level members, so the result has a single entry, under
// kPlatformProvider. Unlike in DecodeV3, one mistyped field fails the whole conversion.
Expected<AllCredentials> MigrateV2(const ordered_json& doc) {
  std::string api_key, org_id, org_name, key_id;
  support::Time expires_at;
  KESTAL_TRY(store_json::ReadString(doc, "api_key", api_key), "");
  KESTAL_TRY(store_json::ReadString(doc, "org_id", org_id), "");
  KESTAL_TRY(store_json::ReadString(doc, "org_name", org_name), "");
  KESTAL_TRY(store_json::ReadString(doc, "key_id", key_id), "");
  KESTAL_TRY(store_json::ReadTime(doc, "expires_at", expires_at), "");
  ProviderEntry e;
  e.mint_method = std::string(kMintApiTokenViaBrowser);
  e.api_key = api_key;
  e.org_id = org_id;
  e.org_name = org_name;
  e.key_id = key_id;
  // A zero time means no expiry here. It becomes an absent optional, so EncodeEntry writes no
  // "expires_at" at all.
  if (!expires_at.IsZero()) {
    e.expires_at = expires_at;
  }
  AllCredentials record;
  record.providers[std::string(kPlatformProvider)] = std::move(e);
  return record;
}

// Reads the file; `locked` says whether the caller holds its lock. A schema-2 file is
// rewritten, so without the lock the read takes it and looks again.
Expected<AllCredentials> Read(const fs::path& path, bool locked) {
  auto text = support::ReadFile(path, file_limits::kStore);
  if (!text) {
    // Only a missing file counts as empty. If other read errors did too, UpdateAll would save a
    // nearly empty record over a file it could not read.
    if (text.error().Is(ErrorKind::kFileNotExist)) {
      return AllCredentials{};
    }
    return Fail(text.error());
  }
  auto parsed = support::ParseOrderedJson(*text);
  if (!parsed) {
    return Fail(parsed.error().Wrap("credentials file is malformed"));
  }
  const ordered_json& doc = *parsed;
  if (!doc.is_object()) {
    return Fail(
        support::UnmarshalError(doc, "credentials file").Wrap("credentials file is malformed"));
  }
  int version = 0;
  // A missing member leaves version at 0, so "{}" is reported below as schema v0.
  KESTAL_TRY(store_json::ReadInt(doc, "schema_version", version), "credentials file is malformed");
  if (version == 2) {
    if (!locked) {
      // The text read before the lock may be stale, since another process can migrate or change
      // the file during the wait. The nested call therefore reads again under the lock; if it now
      // finds version 3, it decodes that and writes nothing.
      KESTAL_TRY_ASSIGN(const support::FileLock lock,
                        support::FileLock::Acquire(support::LinkTarget(path)), "");
      return Read(path, true);
    }
    KESTAL_TRY_ASSIGN(AllCredentials migrated, MigrateV2(doc), "migrate v2");
    // SaveAll takes no lock of its own, which is why this point is reached only with locked set. A
    // failed write fails the read as well, and the converted record is not returned.
    KESTAL_TRY(SaveAll(path, migrated), "migrate v2→v3 write-back");
    return migrated;
  }
  if (version > kCredentialsSchemaVersion) {
    return Fail("credentials file version " + std::to_string(version) +
                " is not supported by this CLI — please upgrade kestal");
  }
  // Version 2 has returned and higher ones have failed, so this catches 1, 0 and negative numbers.
  if (version != kCredentialsSchemaVersion) {
    return Fail("credentials file is schema v" + std::to_string(version) +
                " — run 'kestal login' to re-authenticate");
  }
  KESTAL_TRY_ASSIGN(AllCredentials record, DecodeV3(doc), "credentials file is malformed");
  return record;
}

}  // namespace

// Keeps a name in at most one of the two maps, so the new entry fully replaces text that did not
// decode.
void AllCredentials::Set(std::string_view provider, ProviderEntry entry) {
  undecoded.erase(std::string(provider));
  providers[std::string(provider)] = std::move(entry);
}

// Clears both maps, because a name left in undecoded would be written back by the next save. An
// absent name is no error.
void AllCredentials::Erase(std::string_view provider) {
  undecoded.erase(std::string(provider));
  providers.erase(std::string(provider));
}

Expected<std::filesystem::path> UserConfigDir(const Dirs& dirs) {
  // Without a home, DirsFromEnv can only produce a relative ".config/kestal".
  if (dirs.config.empty() || (dirs.home.empty() && dirs.config.is_relative())) {
    // An empty home with config ".config/kestal" fails, while an absolute "/x/kestal" passes even
    // without a home.
    return Fail("$HOME is not defined");
  }
  return dirs.config;
}

Expected<std::filesystem::path> CredentialsPath(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(auto dir, UserConfigDir(dirs), "");
  return dir / "credentials.json";
}

std::string EncodeCredentials(const AllCredentials& record) {
  // Provider names and "schema_version" share one sorted key space.
  std::map<std::string, ordered_json> top;
  top["schema_version"] = record.schema_version;
  for (const auto& [name, entry] : record.providers) {
    // An entry of this name would overwrite the version number, so it is left out.
    if (name != "schema_version") {
      top[name] = EncodeEntry(entry);
    }
  }
  for (const auto& [name, text] : record.undecoded) {
    // A name already placed wins: a decoded entry over kept text, and the version over both.
    if (!top.contains(name)) {
      top[name] = store_json::KeptValue(text);
    }
  }
  // Copied into an ordered_json so that the top level stays sorted while members inside each entry
  // keep their own order.
  ordered_json out = ordered_json::object();
  for (auto& [key, value] : top) {
    out[key] = std::move(value);
  }
  return support::WriteJson(out);
}

Expected<AllCredentials> LoadAll(const std::filesystem::path& path) { return Read(path, false); }

Expected<void> SaveAll(const std::filesystem::path& path, AllCredentials record) {
  record.schema_version = kCredentialsSchemaVersion;
  KESTAL_TRY(support::MakeDirs(path.parent_path(), 0700), "");
  // AtomicWrite creates a fresh, uniquely named 0600 temporary file (never a leftover
  // one with wider permissions) and removes it if anything fails. A linked store stays linked.
  return support::AtomicWrite(support::LinkTarget(path), EncodeCredentials(record), {.mode = 0600});
}

// A failure means the store could not be read; an empty optional means no decoded entry, which
// includes a name held only in undecoded.
Expected<std::optional<ProviderEntry>> GetProviderCredential(const std::filesystem::path& path,
                                                             std::string_view provider) {
  KESTAL_TRY_ASSIGN(AllCredentials record, LoadAll(path), "");
  const auto it = record.providers.find(std::string(provider));
  if (it == record.providers.end()) {
    return std::optional<ProviderEntry>();
  }
  return std::optional<ProviderEntry>(it->second);
}

Expected<void> UpdateAll(const std::filesystem::path& path, const CredentialsChange& change) {
  // The lock is a file beside the store, so the directory must exist before Acquire, even for the
  // first save.
  KESTAL_TRY(support::MakeDirs(path.parent_path(), 0700), "");
  KESTAL_TRY_ASSIGN(const support::FileLock lock,
                    support::FileLock::Acquire(support::LinkTarget(path)), "");
  // Read only after the lock is held, or a change saved by another process in between would be
  // overwritten. Passing true keeps Read from locking a second time for a schema-2 file.
  KESTAL_TRY_ASSIGN(AllCredentials record, Read(path, true), "");
  KESTAL_TRY_ASSIGN(const bool changed, change(record), "");
  // Nothing more is saved here, but a schema-2 file has already been rewritten by Read.
  if (!changed) {
    return {};
  }
  return SaveAll(path, std::move(record));
}

Expected<void> SetProviderCredential(const std::filesystem::path& path, std::string_view provider,
                                     const ProviderEntry& entry) {
  return UpdateAll(path, [&](AllCredentials& record) -> Expected<bool> {
    record.Set(provider, entry);
    return true;
  });
}

Expected<void> DeleteProviderCredential(const std::filesystem::path& path,
                                        std::string_view provider) {
  return UpdateAll(path, [&](AllCredentials& record) -> Expected<bool> {
    record.Erase(provider);
    return true;
  });
}

Expected<Credentials> Load(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(auto path, CredentialsPath(dirs), "");
  struct stat st {};
  // LoadAll turns a missing file into an empty record, so stat comes first to report absence as an
  // error of its own.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(support::SystemError("stat", path, errno));
  }
  KESTAL_TRY_ASSIGN(AllCredentials record, LoadAll(path), "");
  const auto it = record.providers.find(std::string(kPlatformProvider));
  if (it == record.providers.end()) {
    return Fail("no Kestal credentials found — run 'kestal login'");
  }
  const ProviderEntry& e = it->second;
  Credentials c;
  c.schema_version = record.schema_version;
  c.api_key = e.api_key;
  c.org_id = e.org_id;
  c.org_name = e.org_name;
  c.key_id = e.key_id;
  c.expires_at = e.expires_at.value_or(support::Time{});
  return c;
}

}  // namespace kestal::identity::auth
