// The published card of one agent, fetched from the platform's registry and
// reduced to what the web-app generator needs: task kinds, inputs, outputs and
// streams.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/cancel.h"
#include "support/error.h"

namespace kestal::platform {
class Client;
}

namespace kestal::card {

struct InputDecl {
  std::string id;
  std::string description;
  std::string content_type;
  bool required = false;
  std::string schema;   // exact JSON text as the registry sent it; "" when absent
  std::string example;  // exact JSON text as the registry sent it; "" when absent
};

struct OutputDecl {
  std::string id;
  std::string description;
  std::string content_type;
  bool guaranteed = false;
};

struct StreamDecl {
  std::string direction;
  std::string format;
  std::string description;
  std::string affinity;
};

/// The reduced card of a published agent.
struct AgentCard {
  std::string agent_name;
  std::vector<std::string> task_kinds;
  std::vector<InputDecl> inputs;
  std::vector<OutputDecl> outputs;
  std::map<std::string, StreamDecl> streams;  // empty when the card has none
};

/// "agent not found": the registry answered 404. Test with
/// err.Is(ErrAgentNotFound()).
const Error& ErrAgentNotFound();

/// GET /api/v1/registry/agents?agentName=<name> through the client; checks that
/// the answer is about that agent and reduces its card. `cancel` may be null.
[[nodiscard]] Expected<AgentCard> Fetch(const support::CancelToken* cancel,
                                        const platform::Client* client,
                                        std::string_view agent_name);

/// Maps a card (already checked for shape) to the reduced form. `card_text` is
/// the card's exact JSON text, from which input schemas and examples are copied
/// verbatim.
[[nodiscard]] Expected<AgentCard> buildAgentCard(std::string_view agent_name,
                                                 std::string_view card_text);

}  // namespace kestal::card
