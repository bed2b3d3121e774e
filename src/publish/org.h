// The organization an agent is published for: its public name (asked for on a first
// publish and renamed just before publishing) and, on enterprise instances, which of the
// user's organizations owns the agent and which key publishes it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "support/error.h"
#include "support/http.h"

namespace kestal::publish {

/// What the backend says about the organization that owns the API key.
struct PublishContext {
  std::string org_id;       // orgId
  std::string org_name;     // orgName
  int64_t agent_count = 0;  // agentCount
};

/// Detail of the error returned when a requested organization name is in use.
struct OrgNameTakenError {
  std::string name;
};

/// One organization offered by the enterprise picker.
struct OrgChoice {
  std::string id;
  std::string name;
};

/// GET /api/v1/registry/publish-context with a 5-second budget. Best effort: an empty
/// backend or key, a transport error, a non-200 status or an undecodable body give nullopt.
std::optional<PublishContext> FetchPublishContext(support::HttpTransport& http,
                                                  std::string_view backend,
                                                  std::string_view api_key,
                                                  const support::CancelToken* cancel = nullptr);

/// PATCHes the organization's name. A 409 fails with an OrgNameTakenError detail.
[[nodiscard]] Expected<void> UpdateOrgName(support::HttpTransport& http, std::string_view backend,
                                           std::string_view api_key, std::string_view org_id,
                                           std::string_view name);

std::string HelpOrgNameText(std::string_view product_name);

/// The new organization name: the flag's value when given, else (for an organization
/// without agents, in an interactive run) the answer to the name prompt; "" keeps the name.
[[nodiscard]] Expected<std::string> PromptOrgName(Context& ctx,
                                                  const std::optional<PublishContext>& context,
                                                  const std::optional<std::string>& flag_name,
                                                  bool non_interactive);

/// Asks for a name, showing the current one in brackets; "" at the end of input or for an
/// empty answer. "?" shows the help and asks again.
[[nodiscard]] Expected<std::string> readOrgName(Context& ctx, std::string_view current);

/// What the publish step needs to rename the organization.
struct OrgNameInput {
  std::optional<PublishContext> context;
  std::string name;            // "" = leave the name alone
  bool may_ask_again = false;  // a taken name may be asked for again
};

/// The naming input: nothing on enterprise instances; otherwise the publish context and
/// the name from `flag_value` (when the flag was given) or from the prompt.
[[nodiscard]] Expected<OrgNameInput> resolveOrgNameInput(
    Context& ctx, std::string_view backend, std::string_view api_key, bool enterprise,
    bool interactive, const std::optional<std::string>& flag_value);

/// Renames the organization before publishing. Failures other than a taken name are a
/// warning; a taken name is asked for again when allowed, else it is the error.
[[nodiscard]] Expected<void> applyOrgNameUpdate(Context& ctx, std::string_view backend,
                                                std::string_view api_key,
                                                const PublishContext& context, std::string name,
                                                bool may_ask_again);

/// The numbered list of organizations and one answer; no second try.
[[nodiscard]] Expected<OrgChoice> promptOrgChoice(Context& ctx, const std::vector<OrgChoice>& orgs);

/// The profile's unexpired key for the organization, else a newly minted one stored in the
/// profile; either way the organization becomes the profile's default.
[[nodiscard]] Expected<std::string> resolveOrgPublishKey(Context& ctx, std::string_view backend,
                                                         std::string_view api_key,
                                                         std::string_view profile_name,
                                                         std::string_view org_id,
                                                         std::string_view org_name);

/// On an enterprise instance, in an interactive run without an explicit key, lets a member
/// of several organizations pick the owner; `api_key` is replaced by that organization's key.
[[nodiscard]] Expected<void> applyEnterpriseOrgPicker(Context& ctx, std::string_view backend,
                                                      bool enterprise, bool interactive,
                                                      std::string_view api_key_flag,
                                                      bool api_key_stdin, std::string& api_key);

}  // namespace kestal::publish
