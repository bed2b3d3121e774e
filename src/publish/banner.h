// What publish and register print around the request: the introductions, the summary,
// the success emblem and banner, and the agent's address.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "context.h"
#include "publish/publish.h"

namespace kestal::publish {

void printPublishIntro(std::ostream& out, std::string_view agent_name);
void printRegisterIntro(std::ostream& out, std::string_view agent_name);

/// "Free", "Paid", "Public", "Private"; other values unchanged.
std::string displayMode(std::string_view value);

void printPublishSummary(std::ostream& out, std::string_view agent_name,
                         const Promotion& promotion);

/// The banner after a successful request; `url` may be empty.
void printPublishSuccess(std::ostream& out, std::string_view agent_name,
                         std::string_view product_name, std::string_view listing,
                         std::string_view billing_mode, std::string_view url);

/// A 22-line emblem with the bold name (or "Agent published!") as its middle line; the last
/// line has no line feed.
std::string kestalSuccessLogo(std::string_view agent_name);

/// Prefixes half the missing width in spaces when the visible text is narrower.
std::string centerText(std::string_view text, size_t width);

/// Columns the text takes on a terminal (support::DisplayWidth): escape sequences take
/// none, wide characters and emoji two.
size_t visibleRuneCount(std::string_view text);

/// "$" and the amount without trailing fractional zeros ("0.100000" is "$0.1").
std::string formatUSD(std::string_view text);
/// A price that is present and above 0.
bool moneyGtZero(const std::optional<std::string>& price);

/// The trimmed text without control characters when it is an http(s) URL with a host,
/// normalised; otherwise "".
std::string safeHTTPURL(std::string_view text);

/// The agent's address from the publish response (agentUrl, agentURL or url, at the top
/// level, then under "agent"); "" when it holds none.
std::string agentURLFromResponse(std::string_view body);

/// The response's address, else the agent's page under the web app (or backend) origin.
std::string publishedAgentURL(Context& ctx, std::string_view body, std::string_view agent_name,
                              bool interactive);

}  // namespace kestal::publish
