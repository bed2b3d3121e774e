// kestal dashboard: open the agent dashboard in a browser.
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/root.h"
#include "file_limits.h"
#include "platform/resolve.h"
#include "support/fs.h"
#include "support/json.h"

namespace kestal::cli {
namespace {

// identity.agentName of ./agent-card.json; any problem gives "" without a message.
std::string agentNameFromCard(const std::filesystem::path& cwd) {
  // The read is capped at file_limits::kAgentCard. A missing card ends up as "", the same answer
  // as a card without a name, so the caller needs one check for both.
  auto text = support::ReadFile(cwd / "agent-card.json", file_limits::kAgentCard);
  if (!text) {
    return "";
  }
  auto card = support::ParseJson(*text);
  if (!card || !card->is_object()) {
    return "";
  }
  const auto identity = card->find("identity");
  if (identity == card->end() || !identity->is_object()) {
    return "";
  }
  const auto name = identity->find("agentName");
  // The type is tested first because get<std::string>() throws on a JSON value that is not a
  // string. A card with {"identity":{"agentName":"echo"}} gives "echo"; with the number 7 in its
  // place the result is "".
  return name != identity->end() && name->is_string() ? name->get<std::string>() : "";
}

// The app URL wins over the backend URL, and an empty string from either resolver means "not
// known". It fails when both are empty, so RunDashboard can append a path to the result without
// checking it.
Expected<std::string> resolveDashboardURL(Context& ctx) {
  if (std::string app = platform::resolveAppBaseURL(ctx); !app.empty()) {
    return app;
  }
  if (std::string backend = platform::resolveBackendURL(ctx); !backend.empty()) {
    return backend;
  }
  return Fail(
      "could not resolve dashboard URL - set KESTAL_APP_BASE_URL or KESTAL_DASHBOARD_URL, or "
      "ensure CDM config is reachable");
}

}  // namespace

Expected<void> RunDashboard(const DashboardOptions& opts, Context& ctx) {
  std::string agent = opts.args.empty() ? "" : opts.args[0];
  if (opts.args.empty()) {
    KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
    agent = agentNameFromCard(cwd);
  }
  KESTAL_TRY_ASSIGN(std::string url, resolveDashboardURL(ctx), "");
  // With the name "echo" the path "/agents/echo" is appended; without a name the base URL itself
  // is opened.
  if (!agent.empty()) {
    url += "/agents/" + agent;
  }
  ctx.io.out << "Opening dashboard...\n" << std::flush;
  // A browser that does not start is no error: the URL is printed for the user to open by hand and
  // the command still succeeds.
  if (!ctx.browser.Open(url)) {
    ctx.io.out << "Could not open browser. Visit:\n  " << url << "\n";
  }
  return {};
}

void RegisterDashboard(CommandTree& tree, RunFn<DashboardOptions> run) {
  tree.Add<DashboardOptions>(nullptr,
                             {"dashboard [agent-name]", "Open the agent dashboard in a browser",
                              R"(Open the dashboard for an agent. If no agent name is
provided, the name is read from agent-card.json in the current directory.)",
                              MaximumNArgs(1)},
                             std::move(run));
}

}  // namespace kestal::cli
