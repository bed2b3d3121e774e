// web/index.html and README.md of a web app: the page frame that loads the embed-auth
// widget, one section per agent with a control per wired input, and the README.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "card/fetch.h"
#include "support/error.h"

namespace kestal::scaffold {

[[nodiscard]] Expected<std::string> renderIndexHTML(const std::vector<card::AgentCard>& cards,
                                                    std::string_view widget_version,
                                                    std::string_view asset_base_url);
std::string renderAgentSection(const card::AgentCard& card);
std::string renderPipeControls(const card::AgentCard& card);
std::string renderInputControl(std::string_view agent, const card::InputDecl& input);

/// The text a control starts with: the example, else the schema's default, else "{}"
/// (asJSON) or "".
std::string defaultInputValue(const card::InputDecl& input, bool as_json);
/// Two-space indented JSON with sorted keys; the raw text when it does not parse.
std::string prettyJSON(std::string_view raw);
/// The raw JSON text of the schema's top-level "default", or "" when there is none.
std::string schemaDefault(std::string_view schema);
std::string buildPageTitle(const std::vector<card::AgentCard>& cards);

[[nodiscard]] Expected<std::string> renderReadme(const std::vector<card::AgentCard>& cards,
                                                 std::string_view project_name);
/// `a`, `a` and `b`, `a`, `b`, and `c`.
std::string humanList(const std::vector<std::string>& names);

}  // namespace kestal::scaffold
