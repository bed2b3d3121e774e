// Platform sign-in into a profile: the steps after the instance has been discovered.
#include "identity/login.h"

#include "identity/api_keys.h"
#include "identity/credentials.h"
#include "identity/profiles.h"
#include "support/url.h"

namespace kestal::identity {
namespace {

// The enterprise flag has no unset state, so a discovery overwrites it even with false, while an
// empty string leaves the stored field as it was.
void mergeDiscovery(profiles::Profile& p, const std::optional<InstanceDiscovery>& discovery) {
  if (!discovery) {
    return;
  }
  p.enterprise = discovery->enterprise;
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) {
      field = value;
    }
  };
  take(p.product_name, discovery->product_name);
  take(p.oauth_client_id, discovery->oauth_client_id);
  take(p.dashboard_base_url, discovery->dashboard_base_url);
}

// Changes the stored profile in place, so the keys of other organizations stay, as does base_url
// when the request names no instance.
void applyLogin(profiles::Profile& profile, const LoginRequest& request, const OrgRef& org,
                const auth::EnsuredCredentials& ensured) {
  // orgs is optional and must hold a value before it is dereferenced below.
  if (!profile.orgs) {
    profile.orgs.emplace();
  }
  if (!request.instance.empty()) {
    profile.base_url = request.instance;
  }
  mergeDiscovery(profile, request.discovery);
  // After resolveOrgForKey an empty id means that there is no key either, so no entry is written
  // and the default organization stays.
  if (!org.id.empty()) {
    profile.default_org_id = org.id;
    (*profile.orgs)[org.id] = profiles::OrgKey{
        org.name, ensured.api_key, ensured.credentials.key_id, ensured.credentials.expires_at};
  }
}

// The host (with port) of the URL, or the text itself when it has none.
std::string hostSlug(std::string_view url) {
  auto parsed = support::ParseUrl(url);
  if (parsed && !parsed->host.empty()) {
    return parsed->host;
  }
  return std::string(url);
}

// The organization in the credentials wins; the lookup is asked only when that has no id and both
// a key and a backend are known. A key whose organization stays unknown is an error, because
// applyLogin files keys under the organization id. Without a key the empty id is passed on.
Expected<OrgRef> resolveOrgForKey(const auth::Credentials& creds, const std::string& key,
                                  const std::string& backend, const OrgLookup& lookup_org) {
  OrgRef org{creds.org_id, creds.org_name};
  if (org.id.empty() && !key.empty() && !backend.empty()) {
    if (auto found = lookup_org(key)) {
      org = std::move(*found);
    }
  }
  if (org.id.empty() && !key.empty()) {
    return Fail("could not determine the organization for this API key from " +
                (backend.empty() ? std::string("the target instance") : backend) +
                " — the key was not stored; verify the key is valid and the instance URL is "
                "correct, then retry");
  }
  return org;
}

}  // namespace

// The first match wins: a selected profile is used even when the instance has another host, and
// applyLogin then points its base_url at that instance.
std::string ResolveLoginProfileName(const Context& ctx, std::string_view instance) {
  if (std::string selected = profiles::SelectedName(ctx); !selected.empty()) {
    return selected;
  }
  if (!instance.empty()) {
    return hostSlug(instance);
  }
  if (auto active = profiles::Active(ctx)) {
    return active->name;
  }
  return std::string(profiles::kDefaultProfile);
}

Expected<LoginResult> LoginToProfile(Context& ctx, const LoginRequest& request,
                                     const OrgLookup& lookup_org) {
  if (request.api_key.empty() && !request.api_key_stdin) {
    // A fresh browser login always replaces an old platform credential.
    if (auto path = auth::CredentialsPath(ctx.dirs)) {
      (void)auth::DeleteProviderCredential(*path, auth::kPlatformProvider);
    }
  }
  KESTAL_TRY_ASSIGN(const auth::EnsuredCredentials ensured,
                    auth::EnsureCredentialsProfile(ctx, request.backend, request.client_id,
                                                   request.api_key, request.api_key_stdin),
                    "login failed");
  const std::string name = ResolveLoginProfileName(ctx, request.instance);
  // Read before the organization lookup so that a damaged store stops the login first.
  KESTAL_TRY(profiles::Load(ctx.dirs), "");
  // Done before the update, so that the lookup does not run while the store is locked and a key
  // without an organization never reaches it.
  KESTAL_TRY_ASSIGN(
      const OrgRef org,
      resolveOrgForKey(ensured.credentials, ensured.api_key, request.backend, lookup_org), "");
  // The profile as stored when the lock is held, so that a concurrent login's key survives.
  KESTAL_TRY(profiles::Update(ctx.dirs,
                              [&](profiles::Contexts& c) -> Expected<bool> {
                                // Found by name within the callback, in the contexts it is handed
                                // rather than in those loaded above; a name not there yet starts
                                // as an empty profile.
                                profiles::Profile& profile = c.profiles[name];
                                applyLogin(profile, request, org, ensured);
                                c.active = name;
                                return true;
                              }),
             "failed to save profile");
  return LoginResult{ensured.api_key, name};
}

}  // namespace kestal::identity
