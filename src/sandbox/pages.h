// The sandbox's HTML pages: the sign-in's authorize and error pages, an agent's page.
#pragma once

#include <string>
#include <string_view>

namespace kestal::sandbox {

/// Approve and Deny buttons of one plain form posting back to `action`; `request_id` names
/// the waiting sign-in, `account` is the pre-filled e-mail address.
std::string AuthorizePage(std::string_view action, std::string_view request_id,
                          std::string_view account, std::string_view resource);
std::string SignInErrorPage(std::string_view message);
/// The public page of a published agent.
std::string AgentSummaryPage(std::string_view name, std::string_view display_name,
                             std::string_view billing_mode);

}  // namespace kestal::sandbox
