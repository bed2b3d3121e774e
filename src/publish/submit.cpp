// The final step of publish and register: rename, summary, request, banner.
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/api_client.h"
#include "publish/banner.h"
#include "publish/publish.h"
#include "support/escape.h"
#include "support/strings.h"

namespace kestal::publish {
namespace {

// Merges the promotion into the request body, posts it to the registry and reports the outcome on
// the context's streams. finalizePublish drives the sequence, and a failed rename or request ends
// it early, so nothing is posted after a rename that fails. A failed request goes through
// submitPublishError, which words 401 and 403 itself and leaves other API errors to
// publishFailedError.
constexpr std::string_view kPublishPath = "/api/v1/registry/agents";

std::string commandFailedPrefix(std::string_view command_name) {
  return command_name == "kestal register" ? "register failed" : "publish failed";
}

std::string publishFailedError(const platform::APIError& api, std::string_view command_name,
                               std::string_view agent_name, std::string_view billing_mode) {
  const std::string prefix = commandFailedPrefix(command_name);
  // Both strings come from the server, so control characters are escaped before they can reach the
  // terminal. Trimming first makes a whitespace-only message count as empty, which lets the code
  // be shown instead.
  const std::string code = support::EscapeControls(support::TrimSpace(api.code));
  const std::string message = support::EscapeControls(support::TrimSpace(api.message));
  // Tested before the message so that this case gets advice the user can act on. With any other
  // code the message wins, then the code: "kestal register" with code "X" and no message gives
  // "register failed: X".
  if (code == "BillingModeInvalid" && billing_mode == "free") {
    return prefix + ": " + existingPaidAgentMessage(agent_name);
  }
  if (!message.empty()) {
    return prefix + ": " + message;
  }
  if (!code.empty()) {
    return prefix + ": " + code;
  }
  return prefix;
}

}  // namespace

std::string existingPaidAgentMessage(std::string_view name) {
  // Trimming only decides whether the name is blank; a name that isn't blank is inserted as given.
  const std::string subject =
      support::TrimSpace(name).empty() ? std::string("This agent") : "Agent " + std::string(name);
  return subject +
         " is already configured as a Paid agent. Please delete via the Kestal portal before "
         "publishing it as a Free agent.";
}

Error submitPublishError(const Error& err, const FinalizeInput& input, std::string_view agent_name,
                         std::string_view billing_mode) {
  // Without an APIError there is no status or code to classify, so the error is wrapped, not
  // mapped.
  const auto* api = err.Find<platform::APIError>();
  if (api == nullptr) {
    return err.Wrap("request failed");
  }
  // The advice depends on where the rejected key came from; the flag is tested before stdin, and
  // any other source leads to the login hint.
  if (api->status_code == 401) {
    if (!input.api_key_flag.empty()) {
      return Error(
          "authentication failed — the provided --api-key was rejected; replace it with a valid "
          "key and retry");
    }
    if (input.api_key_stdin) {
      return Error(
          "authentication failed — the API key provided via --api-key-stdin was rejected; "
          "replace it with a valid key and retry");
    }
    return Error("authentication failed — run 'kestal login' to re-authenticate, then retry '" +
                 input.command_name + "'");
  }
  if (api->status_code == 403) {
    return Error("permission denied (HTTP 403) — check that your API key owns this agent");
  }
  return Error(publishFailedError(*api, input.command_name, agent_name, billing_mode));
}

Expected<void> finalizePublish(Context& ctx, const PublishPrep& prep, const Promotion& promotion,
                               const FinalizeInput& input) {
  // Works on a copy because the envelope is shared through a pointer; a null pointer starts from
  // an empty object.
  nlohmann::json envelope = prep.envelope ? *prep.envelope : nlohmann::json::object();
  applyPromotionToEnvelope(envelope, promotion);
  // Checked before the rename, the first step that needs the backend.
  if (prep.backend_url.empty()) {
    return Fail("KESTAL_BACKEND_URL must be set");
  }
  if (!input.naming.name.empty() && input.naming.context) {
    KESTAL_TRY(applyOrgNameUpdate(ctx, prep.backend_url, prep.api_key, *input.naming.context,
                                  input.naming.name, input.naming.may_ask_again),
               "");
  }
  printPublishSummary(ctx.io.out, prep.agent_name, promotion);
  // Flushed so the summary is visible while the request blocks.
  ctx.io.out.flush();

  const platform::Client client = platform::NewClient(ctx.http, prep.backend_url, prep.api_key);
  auto response = client.Send("POST", kPublishPath, envelope, &ctx.cancel);
  if (!response) {
    return Fail(
        submitPublishError(response.error(), input, prep.agent_name, promotion.billing_mode));
  }
  const std::string url =
      publishedAgentURL(ctx, response->body, prep.agent_name, input.interactive);
  printPublishSuccess(ctx.io.out, prep.agent_name, ctx.settings.product_name, promotion.listing,
                      promotion.billing_mode, url);
  if (input.is_register) {
    ctx.io.out << "To make this agent public or set pricing later, run `kestal publish`.\n";
  }
  ctx.io.out.flush();
  // The agent is already published here, so a browser failure is only a warning and the result
  // stays a success.
  if (input.interactive && !url.empty()) {
    if (auto opened = ctx.browser.Open(url); !opened) {
      ctx.io.err << "Warning: could not open a browser for " << url << ": " << opened.error().what()
                 << "\n";
    }
  }
  return {};
}

}  // namespace kestal::publish
