// web/app.js of a web app: one sign-in wiring for all agents and, per agent, a Send
// handler built from the agent's card (inputs, task kinds, outputs, streams).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "card/fetch.h"
#include "support/error.h"

namespace kestal::scaffold {

/// The generator's ceiling: inputs wired, outputs with their own case, outbound
/// streams with a consumer. Everything beyond is listed in a to-do comment.
inline constexpr size_t kMaxWiredInputs = 5;
inline constexpr size_t kMaxOutputCases = 3;
inline constexpr size_t kMaxStreamConsumers = 2;

/// The whole script from the embedded frame; `multi` is true for two or more cards.
[[nodiscard]] Expected<std::string> renderAppJS(const std::vector<card::AgentCard>& cards,
                                                std::string_view backend_base_url,
                                                std::string_view date, bool multi);

std::string agentHeaderComment(const card::AgentCard& card, std::string_view date);

struct SignIn {
  std::string comment;
  std::string wiring;
};
SignIn renderSignIn(const std::vector<card::AgentCard>& cards, std::string_view backend_base_url,
                    bool multi);

std::string renderAgentBlocks(const std::vector<card::AgentCard>& cards, bool multi);
std::string renderAgentBlock(const card::AgentCard& card, bool multi);
std::string renderSendMessage(const card::AgentCard& card);
std::string renderInputBlock(std::string_view agent, size_t index, const card::InputDecl& input);
std::string renderOutputDispatch(const std::vector<card::OutputDecl>& outputs);
std::string renderOutputCase(std::string_view id, std::string_view content_type);
std::string renderStreamConsumers(const std::map<std::string, card::StreamDecl>& streams);
std::string renderOutboundStream(std::string_view name, std::string_view format,
                                 std::string_view affinity);

bool hasTaskKind(const card::AgentCard& card, std::string_view kind);
bool hasOutboundStream(const card::AgentCard& card);

/// `prefix` before every non-empty line; blank lines stay empty, a trailing newline stays.
std::string indent(std::string_view text, std::string_view prefix);

}  // namespace kestal::scaffold
