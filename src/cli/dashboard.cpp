// kestal dashboard: open the agent dashboard in a browser.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct DashboardOptions {
  std::vector<std::string> args;
};

Expected<void> RunDashboard(const DashboardOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("dashboard is not implemented yet");
}

}  // namespace

void RegisterDashboard(CommandTree& tree) {
  tree.Add<DashboardOptions>(nullptr,
                          {"dashboard [agent-name]", "Open the agent dashboard in a browser",
                           R"(Open the dashboard for an agent. If no agent name is
provided, the name is read from agent-card.json in the current directory.)",
                           MaximumNArgs(1)},
                          RunDashboard);
}

}  // namespace kestal::cli
