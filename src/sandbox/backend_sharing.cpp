// Invitations to private agents and the grants they turn into.
#include <chrono>

#include "sandbox/backend.h"
#include "support/rfc3339.h"
#include "support/strings.h"

namespace kestal::sandbox {
namespace {

// 168 hours, which is seven days.
constexpr std::chrono::hours kInvitationLifetime{24 * 7};

// The refusal when the caller's organization does not own the agent, or nothing.
std::optional<Response> OwnerRefusal(const nlohmann::json& doc, const std::string& agent,
                                     const Caller& caller) {
  // Works on the document it is given, so callers run it inside their own Read or Update and the
  // check and the work that follows see the same state.
  const nlohmann::json* record = FindAgent(doc, agent);
  if (record == nullptr) {
    return Response::Error(404, "agent not found");
  }
  if (record->value("orgId", "") != caller.org_id) {
    return Response::Error(403, "your organization does not own agent " + agent);
  }
  return std::nullopt;
}

// A missing body, a missing key, a value of another type and a blank text all come back empty,
// which leaves callers a single case to test. contains() must come before the index, since
// operator[] on a const document needs the key to exist.
std::string StringField(const std::optional<nlohmann::json>& body, const char* key) {
  if (!body || !body->is_object() || !body->contains(key) || !(*body)[key].is_string()) {
    return "";
  }
  return std::string(support::TrimSpace((*body)[key].get<std::string>()));
}

// EnsureAccount keeps slugs unique, so the first match is the only one.
std::optional<std::string> OrgIdBySlug(const nlohmann::json& doc, const std::string& slug) {
  for (const auto& [id, org] : Section(doc, "orgs").items()) {
    if (org.value("slug", "") == slug) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

Response Backend::SendInvitation(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const auto body = request.Json();
  // Lowercased because AcceptInvitation compares it with the account name exactly, character by
  // character.
  const std::string email = support::ToLower(StringField(body, "email"));
  const std::string slug = StringField(body, "targetOrgSlug");
  // True when both are empty or both are given; only one of the two passes.
  if (email.empty() == slug.empty()) {
    return Response::Error(400, "give exactly one of email and targetOrgSlug");
  }
  // Both ids are made before the update, so a failure leaves no half-written invitation.
  auto id = RandomId("inv_", 6);
  auto token = RandomId("invite_", 16);
  if (!id || !token) {
    return StateFailure(id ? token.error() : id.error());
  }
  const std::string agent = request.Param("agent");
  std::optional<Response> refused;
  auto stored = state().Update([&](nlohmann::json& doc) {
    // Ownership comes first, so a caller from another organization cannot use this route to find
    // out which slugs exist.
    refused = OwnerRefusal(doc, agent, *caller);
    if (!refused && !slug.empty() && !OrgIdBySlug(doc, slug)) {
      refused = Response::Error(404, "no organization with slug " + slug);
    }
    if (refused) {
      return false;
    }
    // The email is empty for an organization's invitation; scope tells which kind it is, and
    // AcceptInvitation branches on it.
    nlohmann::json invitation = {{"id", *id},
                                 {"email", email},
                                 {"scope", slug.empty() ? "user" : "org"},
                                 {"createdAt", Now()},
                                 {"expiresAt", FormatSeconds(clock().Now() + kInvitationLifetime)},
                                 {"tokenDigest", KeyDigest(*token)}};
    if (!slug.empty()) {
      invitation["targetOrgSlug"] = slug;
    }
    // The first invitation for an agent needs no setup: indexing creates the missing entries as
    // null, and push_back turns a null into an array.
    doc["invitations"][agent].push_back(std::move(invitation));
    // The mail the platform would send; `invite accept` takes its token.
    doc["outbox"].push_back({{"to", slug.empty() ? email : "org:" + slug},
                             {"agentName", agent},
                             {"token", *token},
                             {"sentAt", Now()}});
    return true;
  });
  if (!stored) {
    return StateFailure(stored.error());
  }
  if (refused) {
    return *refused;
  }
  // Returns the id only. The invitation keeps just a digest of the token, so the outbox entry is
  // where the token can be read.
  return Response::Json(201, nlohmann::json{{"id", *id}});
}

Response Backend::ListInvitations(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const std::string agent = request.Param("agent");
  // Taken once, so all rows are judged against the same instant.
  const auto now = clock().Now();
  return state().Read([&](const nlohmann::json& doc) {
    if (auto refused = OwnerRefusal(doc, agent, *caller)) {
      return *refused;
    }
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& inv : List(Section(doc, "invitations"), agent)) {
      const auto expires = support::ParseRfc3339(inv.value("expiresAt", ""));
      // Accepted and expired invitations stay in the state and are only skipped here. An expiry
      // that cannot be parsed counts as expired.
      if (inv.contains("acceptedAt") || !expires || *expires <= now) {
        continue;
      }
      nlohmann::ordered_json row;
      // Copies named fields instead of the whole record, which keeps tokenDigest out of the
      // answer. A new field shows up only when added here.
      for (const char* key : {"id", "email", "scope", "createdAt", "expiresAt"}) {
        row[key] = inv.value(key, "");
      }
      pending.push_back(nlohmann::json(row));
    }
    return Response::Json(200, nlohmann::json{{"invitations", pending}});
  });
}

Response Backend::AcceptInvitation(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  // The state holds digests, so the token sent is digested the same way and the digests are
  // compared.
  const std::string digest = KeyDigest(StringField(request.Json(), "token"));
  auto grant_id = RandomId("grant_", 6);
  if (!grant_id) {
    return StateFailure(grant_id.error());
  }
  const auto now = clock().Now();
  std::optional<Response> answer;
  auto stored = state().Update([&](nlohmann::json& doc) {
    // The request carries a token but no agent name, so the invitations of all agents are
    // searched. With none stored yet the loop has nothing to visit and the 404 below is the
    // answer.
    for (auto& [agent, list] : doc["invitations"].items()) {
      for (auto& inv : list) {
        if (inv.value("tokenDigest", "") != digest) {
          continue;
        }
        const auto expires = support::ParseRfc3339(inv.value("expiresAt", ""));
        if (inv.contains("acceptedAt") || !expires || *expires <= now) {
          // Leaves only the inner loop. The search goes on with the next agent and ends at the
          // 404, so a used or expired token gets the same answer as an unknown one.
          break;
        }
        const auto& org = doc["orgs"][caller->org_id];
        nlohmann::json grant = {{"id", *grant_id}, {"scope", inv["scope"]}, {"createdAt", Now()}};
        if (inv["scope"] == "org") {
          // The slug is that of the organization the API key belongs to, so a member of several
          // must use a key of the invited one.
          if (org.value("slug", "") != inv.value("targetOrgSlug", "")) {
            answer = Response::Error(403, "this invitation is for another organization");
            // Returns before acceptedAt is set, so an attempt by the wrong organization does not
            // use up the invitation.
            return false;
          }
          grant["granteeOrg"] = {{"id", caller->org_id},
                                 {"name", org.value("name", "")},
                                 {"slug", org.value("slug", "")}};
        } else {
          if (inv.value("email", "") != caller->account) {
            answer = Response::Error(403, "this invitation is for another account");
            return false;
          }
          // The grantee's name is the part of the account before the '@'.
          grant["granteeUser"] = {{"name", caller->account.substr(0, caller->account.find('@'))},
                                  {"email", caller->account}};
        }
        // Makes the invitation single-use. The mark and the grant are set in one update, so
        // neither is stored without the other.
        inv["acceptedAt"] = Now();
        // Adding "grants" does not move the invitations that agent and inv refer to, because
        // nlohmann::json keeps objects in a std::map.
        doc["grants"][agent].push_back(std::move(grant));
        answer = Response::Json(200, nlohmann::json{{"agentName", agent}});
        return true;
      }
    }
    answer = Response::Error(404, "invitation not found or expired");
    return false;
  });
  if (!stored) {
    return StateFailure(stored.error());
  }
  // Each way out of the lambda, accepted or refused, sets answer first. A new return there must do
  // the same, or this dereferences an empty optional.
  return *answer;
}

Response Backend::ListGrants(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const std::string agent = request.Param("agent");
  return state().Read([&](const nlohmann::json& doc) {
    if (auto refused = OwnerRefusal(doc, agent, *caller)) {
      return *refused;
    }
    // Grants carry no expiry, so the list goes out whole, unlike the invitations.
    const auto grants = List(Section(doc, "grants"), agent);
    return Response::Json(200, nlohmann::json{{"grants", grants}});
  });
}

Response Backend::RevokeGrant(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const std::string agent = request.Param("agent");
  const std::string grant = request.Param("grant");
  std::optional<Response> refused;
  auto removed = state().Update([&](nlohmann::json& doc) {
    refused = OwnerRefusal(doc, agent, *caller);
    // Tests with contains() first, because indexing would add empty entries to the document when
    // there is nothing to revoke.
    if (refused || !doc.contains("grants") || !doc["grants"].contains(agent)) {
      return false;
    }
    auto& list = doc["grants"][agent];
    const size_t before = list.size();
    // remove_if moves the kept grants to the front and returns the new end; erase then drops the
    // rest. Comparing sizes afterwards shows whether the id was found.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const nlohmann::json& g) { return g.value("id", "") == grant; }),
               list.end());
    return list.size() != before;
  });
  if (!removed) {
    return StateFailure(removed.error());
  }
  // Must be tested before *removed: a refusal also returns false and would otherwise be reported
  // as "grant not found".
  if (refused) {
    return *refused;
  }
  return *removed ? Response::NoContent() : Response::Error(404, "grant not found");
}

}  // namespace kestal::sandbox
