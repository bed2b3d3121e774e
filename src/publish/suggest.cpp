// Agent-name suggestions from the registry.
#include "publish/suggest.h"

#include <nlohmann/json.hpp>

#include "platform/endpoints.h"
#include "support/json.h"
#include "support/json_member.h"

namespace kestal::publish {
namespace {

// Looks up registry agents matching a partial name and decodes the JSON reply into name pairs. A
// missing client, a short query or a reply without agents gives an empty list, while a failed
// request or a malformed reply gives an error, so callers can tell the two apart.
constexpr size_t kMinQueryBytes = 2;
constexpr std::string_view kLimit = "10";
constexpr size_t kMaxResponseDepth = 16;  // {"agents":[{...}]} needs three levels

}  // namespace

Expected<std::vector<AgentSuggestion>> Agents(const support::CancelToken* cancel,
                                              const platform::Client* client,
                                              std::string_view query) {
  std::vector<AgentSuggestion> suggestions;
  // The length is in bytes: "a" returns without a request, while "é", two bytes in UTF-8, is sent.
  if (client == nullptr || query.size() < kMinQueryBytes) {
    return suggestions;
  }
  const platform::Query params{
      {"q", std::string(query)}, {"field", "agentname"}, {"limit", std::string(kLimit)}};
  KESTAL_TRY_ASSIGN(const support::HttpResponse response,
                    client->Get(platform::kRegistrySuggestPath, params, cancel), "");
  KESTAL_TRY_ASSIGN(const nlohmann::json doc,
                    support::ParseJsonLimited(response.body, kMaxResponseDepth),
                    "decode suggestions");
  if (!doc.is_object()) {
    return Fail("decode suggestions: the response is not an object");
  }
  const auto agents = doc.find("agents");
  // An absent list and a null one both mean no matches; any other non-array is an error.
  if (agents == doc.end() || agents->is_null()) {
    return suggestions;
  }
  if (!agents->is_array()) {
    return Fail("decode suggestions: agents is not a list");
  }
  for (const auto& entry : *agents) {
    if (entry.is_null()) {
      continue;  // decodes as an entry with no name
    }
    // One malformed entry fails the whole call, dropping suggestions already collected.
    if (!entry.is_object()) {
      return Fail("decode suggestions: an agent entry is not an object");
    }
    KESTAL_TRY_ASSIGN(std::string name, support::StringMember(entry, "agentName"),
                      "decode suggestions");
    KESTAL_TRY_ASSIGN(std::string display, support::StringMember(entry, "displayName"),
                      "decode suggestions");
    // An entry with an empty agentName is skipped even if it has a display name.
    if (!name.empty()) {
      suggestions.push_back({std::move(name), std::move(display)});
    }
  }
  return suggestions;
}

}  // namespace kestal::publish
