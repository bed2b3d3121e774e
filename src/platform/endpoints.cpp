// Parameterised backend paths. Names are inserted as given: the backend owns their syntax.
#include "platform/endpoints.h"

namespace kestal::platform {

std::string OrgPath(std::string_view org_id) {
  return std::string(kOrgsPath) + "/" + std::string(org_id);
}

std::string AgentInvitationsPath(std::string_view agent) {
  return "/api/v1/agents/" + std::string(agent) + "/invitations";
}

std::string AgentGrantsPath(std::string_view agent) {
  return "/api/v1/agents/" + std::string(agent) + "/grants";
}

std::string AgentGrantPath(std::string_view agent, std::string_view grant_id) {
  return AgentGrantsPath(agent) + "/" + std::string(grant_id);
}

}  // namespace kestal::platform
