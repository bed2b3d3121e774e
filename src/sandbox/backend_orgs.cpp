// Accounts, organizations and API keys.
#include <chrono>

#include "sandbox/backend.h"
#include "support/hash.h"
#include "support/random.h"
#include "support/strings.h"

namespace kestal::sandbox {
namespace {

// 2160 hours, which is 90 days.
constexpr std::chrono::hours kKeyLifetime{24 * 90};

// Ignores case, so "Acme" and "acme" collide. except_id lets an organization keep its own name or
// change only its case; a new organization is not in the document yet and has nothing to except.
bool NameTaken(const nlohmann::json& doc, const std::string& name, const std::string& except_id) {
  for (const auto& [id, org] : Section(doc, "orgs").items()) {
    if (id != except_id && support::ToLower(org.value("name", "")) == support::ToLower(name)) {
      return true;
    }
  }
  return false;
}

// Organizations are keyed by id, so finding a slug means scanning them all.
bool SlugTaken(const nlohmann::json& doc, const std::string& slug) {
  for (const auto& [id, org] : Section(doc, "orgs").items()) {
    if (org.value("slug", "") == slug) {
      return true;
    }
  }
  return false;
}

// "ana.lopez@example.com" -> "ana-lopez"
std::string SlugOf(std::string_view email) {
  std::string slug;
  // Without an '@', find returns npos and substr takes the whole string.
  for (const char c : email.substr(0, email.find('@'))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      // Only added after a kept character, so a run of others becomes one hyphen and leading ones
      // vanish: "a..b" gives "a-b".
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') {
    slug.pop_back();
  }
  // A local part with no usable character, such as "___", would leave nothing, so it becomes
  // "org".
  return slug.empty() ? "org" : slug;
}

}  // namespace

// Calling this for an existing account is harmless to it: the update returns false, which means
// "nothing to add" and is still reported as success.
Expected<void> Backend::EnsureAccount(const std::string& email) {
  // Made before the update, so a failure here leaves the state untouched. For an existing account
  // the id is simply dropped.
  KESTAL_TRY_ASSIGN(const std::string org_id, RandomId("org_", 6), "");
  auto made = state().Update([&](nlohmann::json& doc) {
    if (doc["accounts"].contains(email)) {
      return false;
    }
    const std::string base = SlugOf(email);
    std::string slug = base;
    // Counts from 2: if "ana" is taken it tries "ana-2", then "ana-3".
    for (int n = 2; SlugTaken(doc, slug); ++n) {
      slug = base + "-" + std::to_string(n);
    }
    std::string name = slug + "'s organization";
    // A free slug does not imply a free name, because RenameOrg can give any organization this
    // very name.
    for (int n = 2; NameTaken(doc, name, ""); ++n) {
      name = slug + "'s organization " + std::to_string(n);
    }
    doc["orgs"][org_id] = {{"name", name}, {"slug", slug}, {"createdAt", Now()}};
    // Written in the same update as the organization, so each id in orgIds has an entry under
    // "orgs". ListOrgs depends on that.
    doc["accounts"][email] = {{"orgIds", {org_id}}, {"createdAt", Now()}};
    return true;
  });
  if (!made) {
    return std::unexpected(made.error());
  }
  return {};
}

Response Backend::ListOrgs(const Request& request) {
  // An access token is enough, as only the account matters here. This lets a client that has just
  // signed in pick an organization before it owns a key.
  auto caller = RequireKeyOrToken(request);
  if (!caller) {
    return caller.error();
  }
  return state().Read([&](const nlohmann::json& doc) {
    nlohmann::json orgs = nlohmann::json::array();
    for (const std::string& id : OrgsOf(doc, caller->account)) {
      nlohmann::ordered_json org;
      org["id"] = id;
      // doc is const here, so operator[] adds nothing and the id must already exist.
      org["name"] = doc["orgs"][id].value("name", "");
      org["slug"] = doc["orgs"][id].value("slug", "");
      orgs.push_back(nlohmann::json(org));
    }
    return Response::Json(200, nlohmann::json{{"orgs", orgs}});
  });
}

Response Backend::CreateApiKey(const Request& request) {
  auto caller = RequireKeyOrToken(request);
  if (!caller) {
    return caller.error();
  }
  const auto body = request.Json();
  if (!body || !body->is_object() || !(*body)["name"].is_string() ||
      !(*body)["orgId"].is_string() || (*body)["name"].get<std::string>().empty()) {
    return Response::Error(400, "name and orgId are required");
  }
  const std::string org_id = (*body)["orgId"];
  auto random = support::RandomBytes(24);
  auto key_id = RandomId("key_", 6);
  if (!random || !key_id) {
    return StateFailure(random ? key_id.error() : random.error());
  }
  // 24 bytes encode to exactly 32 Base64 characters with no padding, as 24 is a multiple of 3.
  const std::string key = "sk_sandbox_" + support::Base64UrlEncode(*random);
  // Computed once, so the stored expiry and the one in the answer are identical.
  const std::string expires = FormatSeconds(clock().Now() + kKeyLifetime);
  auto stored = state().Update([&](nlohmann::json& doc) {
    const auto orgs = OrgsOf(doc, caller->account);
    // orgId comes from the request, so membership is checked against the document that is about to
    // receive the key.
    if (std::find(orgs.begin(), orgs.end(), org_id) == orgs.end()) {
      return false;
    }
    // The record is filed under the digest, so the answer below is the only place the key itself
    // appears.
    doc["keys"][KeyDigest(key)] = {{"keyId", *key_id},           {"orgId", org_id},
                                   {"account", caller->account}, {"name", (*body)["name"]},
                                   {"createdAt", Now()},         {"expiresAt", expires}};
    return true;
  });
  if (!stored) {
    return StateFailure(stored.error());
  }
  // The write went through without an error, but the lambda refused: the caller's mistake, hence
  // 403 and not 500.
  if (!*stored) {
    return Response::Error(403, "you are not a member of organization " + org_id);
  }
  nlohmann::ordered_json doc;
  doc["apiKey"] = key;
  doc["keyId"] = *key_id;
  doc["expiresAt"] = expires;
  return Response::Json(201, doc);
}

Response Backend::PublishContext(const Request& request) {
  // Needs a key, not a token, because the answer is about the organization the key belongs to.
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  return state().Read([&](const nlohmann::json& doc) {
    int count = 0;
    for (const auto& [name, agent] : Section(doc, "agents").items()) {
      count += agent.value("orgId", "") == caller->org_id ? 1 : 0;
    }
    nlohmann::ordered_json out;
    out["orgId"] = caller->org_id;
    out["orgName"] = doc["orgs"][caller->org_id].value("name", "");
    out["agentCount"] = count;
    return Response::Json(200, out);
  });
}

Response Backend::RenameOrg(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  // The key fixes the organization, so another id gives 403 whether or not it exists.
  if (request.Param("org") != caller->org_id) {
    return Response::Error(403, "the API key does not belong to this organization");
  }
  const auto body = request.Json();
  const std::string name = body && body->is_object() && (*body)["name"].is_string()
                               ? std::string(support::TrimSpace((*body)["name"].get<std::string>()))
                               : "";
  // Checked after trimming, so a name of spaces only is refused as empty.
  if (name.empty() || name.size() > 64) {
    return Response::Error(400, "name must be 1 to 64 characters");
  }
  auto renamed = state().Update([&](nlohmann::json& doc) {
    if (NameTaken(doc, name, caller->org_id)) {
      return false;
    }
    // The slug stays as it was, so invitations addressed to it still match after a rename.
    doc["orgs"][caller->org_id]["name"] = name;
    return true;
  });
  if (!renamed) {
    return StateFailure(renamed.error());
  }
  if (!*renamed) {
    return Response::Error(409, "organization name is already taken", "OrgNameTaken");
  }
  return Response::Json(200, nlohmann::json{{"id", caller->org_id}, {"name", name}});
}

}  // namespace kestal::sandbox
