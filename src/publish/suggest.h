// Registry look-up of agents whose names match what a developer is typing, for
// the web-app wizard's autocomplete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/api_client.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kestal::publish {

struct AgentSuggestion {
  std::string agent_name;    // the bare agent name
  std::string display_name;  // may be empty

  bool operator==(const AgentSuggestion&) const = default;
};

/// Asks the registry for up to 10 agents matching `query`. Without a client, or
/// for a query shorter than 2 bytes, returns an empty list without a request.
/// Transport errors, non-2xx answers (an APIError, e.g. 401 for an expired key)
/// and undecodable bodies are returned as errors, never as an empty list.
/// Entries without an agent name are dropped; the order is the registry's.
/// Private agents appear only for a client with a key that may see them.
[[nodiscard]] Expected<std::vector<AgentSuggestion>> Agents(const support::CancelToken* cancel,
                                                            const platform::Client* client,
                                                            std::string_view query);

}  // namespace kestal::publish
