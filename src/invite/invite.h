// Sharing a private agent: invitations and grants on the platform backend. Each operation
// is one plain HTTPS request with the caller's API key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "support/error.h"
#include "support/http.h"

namespace kestal::invite {

/// Where and as whom the requests go. The origin is used exactly as resolved.
struct Backend {
  std::string origin;
  std::string api_key;
  support::HttpTransport* http = nullptr;
};

/// The common start of every invite command: the API key (its absence ends the command),
/// then the backend origin ("KESTAL_BACKEND_URL must be set" when none resolves).
[[nodiscard]] Expected<Backend> ConnectBackend(Context& ctx);

/// Who is invited: exactly one of the two is non-empty.
struct Invitee {
  std::string email;
  std::string org;  // slug to invite; id or slug to revoke
};

struct Invitation {
  std::string id;
  std::string email;
  std::string scope;
  std::string expires_at;
  std::string created_at;
};

struct GranteeUser {
  std::string name;
  std::string email;
};

struct GranteeOrg {
  std::string id;
  std::string name;
  std::string slug;
};

struct Grant {
  std::string id;
  std::string scope;
  std::string created_at;
  std::optional<GranteeUser> user;
  std::optional<GranteeOrg> org;

  /// The user's e-mail, else the organization's slug, else "".
  [[nodiscard]] std::string Grantee() const;
};

/// The error for a non-2xx response: "request failed (HTTP <n>): <error or message>" when
/// the JSON body names one, else "request failed: HTTP <n>".
Error handleErrorResponse(const support::HttpResponse& response);

/// The "either --email or --org is required" / "mutually exclusive" check.
[[nodiscard]] Expected<void> CheckOneOf(std::string_view email, std::string_view org);

[[nodiscard]] Expected<void> SendInvitation(const Backend& backend, std::string_view agent,
                                            const Invitee& invitee);
[[nodiscard]] Expected<std::vector<Invitation>> ListInvitations(const Backend& backend,
                                                                std::string_view agent);
/// Redeems an invitation token; returns the agent's name.
[[nodiscard]] Expected<std::string> AcceptInvitation(const Backend& backend,
                                                     std::string_view token);
[[nodiscard]] Expected<std::vector<Grant>> ListGrants(const Backend& backend,
                                                      std::string_view agent);
/// The first grant (in the backend's order) for the user with exactly this e-mail, or for
/// the organization with this id or slug; nullptr when none matches or its id is empty.
const Grant* FindGrant(const std::vector<Grant>& grants, const Invitee& who);
[[nodiscard]] Expected<void> RevokeGrant(const Backend& backend, std::string_view agent,
                                         std::string_view grant_id);

}  // namespace kestal::invite
