// Invitation and grant requests.
#include "invite/invite.h"

#include <nlohmann/json.hpp>

#include "platform/endpoints.h"
#include "platform/resolve.h"
#include "support/escape.h"
#include "support/json.h"
#include "support/json_member.h"

namespace kestal::invite {
namespace {

using nlohmann::json;

// Field access with the strictness of a typed decoder: absent or null is "", another
// non-string is an error.
class Decoder {
 public:
  // A wrong type does not fail at the call: the result is "" and the message waits in error_. A
  // caller can read several fields in one expression, but must check error() after the last read
  // and before it uses any of them.
  std::string String(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return "";
    }
    if (!it->is_string()) {
      Mismatch(*it, key, "string");
      return "";
    }
    return it->get<std::string>();
  }
  // The object at key, nullptr when absent or null.
  const json* Object(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return nullptr;
    }
    if (!it->is_object()) {
      Mismatch(*it, key, "object");
      return nullptr;
    }
    // Points into obj, so the parsed document has to outlive the result.
    return &*it;
  }
  // The array at key (objects only), empty when absent or null.
  std::vector<const json*> Array(const json& obj, const char* key) {
    // Holds pointers to the document's own elements, not copies; the document must stay alive and
    // unchanged while the list is in use.
    std::vector<const json*> out;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return out;
    }
    if (!it->is_array()) {
      Mismatch(*it, key, "array");
      return out;
    }
    for (const auto& item : *it) {
      if (!item.is_object()) {
        Mismatch(item, key, "object");
        // One element that is not an object, null included, empties the whole list, so a partly
        // valid array yields an error and no items.
        return {};
      }
      out.push_back(&item);
    }
    return out;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void Mismatch(const json& value, const char* key, const char* want) {
    // Only the first mismatch is kept, so the report names the field that broke the decoding
    // first.
    if (error_.empty()) {
      error_ = support::UnmarshalError(value, "field " + std::string(key) + " of type " + want)
                   .Wrap("json")
                   .what();
    }
  }
  std::string error_;
};

// On success the result is an object, so callers can look up keys at once. Text that does not
// parse and JSON of another kind, such as [], both fail as "failed to decode response".
Expected<json> DecodeObject(const std::string& body) {
  auto parsed = support::ParseJson(body);
  if (!parsed) {
    return Fail(parsed.error().WrapAs("failed to decode response: " + parsed.error().what()));
  }
  // A null body counts as an object without members: ListGrants then returns an empty list, not an
  // error.
  if (parsed->is_null()) {
    return json::object();
  }
  if (!parsed->is_object()) {
    return Fail(support::UnmarshalError(*parsed, "an object")
                    .Wrap("json")
                    .Wrap("failed to decode response"));
  }
  return std::move(*parsed);
}

// The single path to the backend for all operations below, which keeps the authorization header
// and status handling uniform. A null body sends neither content nor a Content-Type header.
Expected<support::HttpResponse> Do(const Backend& backend, std::string method, std::string path,
                                   const json* body) {
  support::HttpRequest request;
  request.method = std::move(method);
  request.url = backend.origin + path;
  request.headers.emplace_back("Authorization", "Bearer " + backend.api_key);
  if (body != nullptr) {
    request.body = support::WriteJson(*body, support::JsonIndent::kCompact);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto response = backend.http->Send(request);
  if (!response) {
    return Fail(response.error().WrapAs("request failed: " + response.error().what()));
  }
  // A reply did arrive here, unlike in the branch above. Statuses 200 to 299 pass; a 301 handed
  // back by the transport is an error just like a 404.
  if (response->status < 200 || response->status > 299) {
    return Fail(handleErrorResponse(*response));
  }
  return response;
}

}  // namespace

Expected<Backend> ConnectBackend(Context& ctx) {
  // Credentials come before the origin, so with both missing the user hears about the key first.
  KESTAL_TRY_ASSIGN(std::string key, platform::loadCredentials(ctx), "");
  std::string origin = platform::resolveBackendURL(ctx);
  if (origin.empty()) {
    return Fail("KESTAL_BACKEND_URL must be set");
  }
  // The transport is borrowed from ctx, so the Backend must not outlive it.
  return Backend{std::move(origin), std::move(key), &ctx.http};
}

std::string Grant::Grantee() const {
  if (user) {
    return user->email;
  }
  if (org) {
    return org->slug;
  }
  return "";
}

Error handleErrorResponse(const support::HttpResponse& response) {
  const std::string status = std::to_string(response.status);
  auto parsed = support::ParseJson(response.body);
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    Decoder d;
    const json obj = parsed->is_null() ? json::object() : *parsed;
    const std::string error = d.String(obj, "error");
    const std::string message = d.String(obj, "message");
    // A wrong type in either field discards both: {"error":{"message":"x"},"message":"m"} falls
    // through to the bare status although message is readable.
    if (d.error().empty()) {
      // A non-empty error wins over message; an empty one counts as missing and lets message
      // through.
      if (!error.empty()) {
        return Error("request failed (HTTP " + status + "): " + support::EscapeControls(error));
      }
      if (!message.empty()) {
        return Error("request failed (HTTP " + status + "): " + support::EscapeControls(message));
      }
    }
  }
  return Error("request failed: HTTP " + status);
}

// Establishes the Invitee rule that exactly one field is set. SendInvitation and FindGrant rely on
// it and do not check again.
Expected<void> CheckOneOf(std::string_view email, std::string_view org) {
  if (email.empty() && org.empty()) {
    return Fail("either --email or --org is required");
  }
  if (!email.empty() && !org.empty()) {
    return Fail("--email and --org are mutually exclusive");
  }
  return {};
}

Expected<void> SendInvitation(const Backend& backend, std::string_view agent,
                              const Invitee& invitee) {
  json body = json::object();
  if (!invitee.email.empty()) {
    body["email"] = invitee.email;
  } else {
    body["targetOrgSlug"] = invitee.org;
  }
  // Any 2xx status is success; the response body is not parsed, so an empty 201 is fine.
  KESTAL_TRY(Do(backend, "POST", platform::AgentInvitationsPath(agent), &body), "");
  return {};
}

Expected<std::vector<Invitation>> ListInvitations(const Backend& backend, std::string_view agent) {
  KESTAL_TRY_ASSIGN(auto response,
                    Do(backend, "GET", platform::AgentInvitationsPath(agent), nullptr), "");
  KESTAL_TRY_ASSIGN(json doc, DecodeObject(response.body), "");
  Decoder d;
  std::vector<Invitation> out;
  for (const json* item : d.Array(doc, "invitations")) {
    // Filled by position in the order of Invitation's fields, where expiresAt precedes createdAt.
    // All are strings, so a swap would still compile.
    out.push_back(Invitation{d.String(*item, "id"), d.String(*item, "email"),
                             d.String(*item, "scope"), d.String(*item, "expiresAt"),
                             d.String(*item, "createdAt")});
  }
  // Checked once after the loop, because the reads above only record their errors. A single bad
  // field fails the whole list.
  if (!d.error().empty()) {
    return Fail("failed to decode response: " + d.error());
  }
  return out;
}

Expected<std::string> AcceptInvitation(const Backend& backend, std::string_view token) {
  // nlohmann::json reads a list of pairs that start with a string as an object, so this is
  // {"token": ...} and not an array.
  const json body = {{"token", std::string(token)}};
  KESTAL_TRY_ASSIGN(auto response,
                    Do(backend, "POST", std::string(platform::kAcceptInvitationPath), &body), "");
  KESTAL_TRY_ASSIGN(json doc, DecodeObject(response.body), "");
  Decoder d;
  std::string agent = d.String(doc, "agentName");
  if (!d.error().empty()) {
    return Fail("failed to decode response: " + d.error());
  }
  return agent;
}

Expected<std::vector<Grant>> ListGrants(const Backend& backend, std::string_view agent) {
  KESTAL_TRY_ASSIGN(auto response, Do(backend, "GET", platform::AgentGrantsPath(agent), nullptr),
                    "");
  KESTAL_TRY_ASSIGN(json doc, DecodeObject(response.body), "");
  Decoder d;
  std::vector<Grant> out;
  for (const json* item : d.Array(doc, "grants")) {
    // Both grantees start unset and are filled only when the backend sends an object. A grant with
    // neither stays in the list, and its Grantee() is "".
    Grant g{d.String(*item, "id"), d.String(*item, "scope"), d.String(*item, "createdAt"), {}, {}};
    if (const json* u = d.Object(*item, "granteeUser")) {
      g.user = GranteeUser{d.String(*u, "name"), d.String(*u, "email")};
    }
    if (const json* o = d.Object(*item, "granteeOrg")) {
      g.org = GranteeOrg{d.String(*o, "id"), d.String(*o, "name"), d.String(*o, "slug")};
    }
    out.push_back(std::move(g));
  }
  if (!d.error().empty()) {
    return Fail("failed to decode response: " + d.error());
  }
  return out;
}

const Grant* FindGrant(const std::vector<Grant>& grants, const Invitee& who) {
  for (const Grant& g : grants) {
    // A non-empty email selects the user comparison and org is then ignored. Otherwise org may
    // equal either the id or the slug; the display name is not consulted.
    const bool match = !who.email.empty()
                           ? g.user && g.user->email == who.email
                           : g.org && (g.org->id == who.org || g.org->slug == who.org);
    if (match) {
      // The search ends at the first match even if its id is empty, since RevokeGrant needs an id
      // for its path. The pointer refers into grants and is valid only as long as that vector is
      // unchanged.
      return g.id.empty() ? nullptr : &g;
    }
  }
  return nullptr;
}

Expected<void> RevokeGrant(const Backend& backend, std::string_view agent,
                           std::string_view grant_id) {
  // Takes the grant's own id, as found by FindGrant, not an e-mail or slug.
  KESTAL_TRY(Do(backend, "DELETE", platform::AgentGrantPath(agent, grant_id), nullptr), "");
  return {};
}

}  // namespace kestal::invite
