// kestal publish: publish the agent card with listing and pricing.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct PublishOptions {
  std::vector<std::string> args;
  std::string api_key;
  bool api_key_stdin = false;
  std::string listing;
  std::string billing_mode;
  std::string price;
  std::string price_per_task;
  std::string price_per_minute;
  int free_units = 0;
  int free_tasks = 0;
  int free_minutes = 0;
  bool accept_terms = false;
  std::string org_name;
  std::set<std::string> changed;
};

Expected<void> RunPublish(const PublishOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("publish is not implemented yet");
}

}  // namespace

void RegisterPublish(CommandTree& tree) {
  tree.Add<PublishOptions>(nullptr,
                          {"publish [path]", "Publish an agent to the registry",
                           R"(Publish the agent card to the registry. Requires prior authentication via 'kestal login' or --api-key.)",
                           MaximumNArgs(1)},
                          RunPublish)
      .Flag(&PublishOptions::api_key, "api-key", "", "Use a pre-obtained API key")
      .Flag(&PublishOptions::api_key_stdin, "api-key-stdin", "", "Read API key from stdin")
      .Flag(&PublishOptions::listing, "listing", "", "Visibility: public or private")
      .Flag(&PublishOptions::billing_mode, "billing-mode", "", "Billing mode: free or paid (required)")
      .Flag(&PublishOptions::price, "price", "", "Price in USD, decimal string (auto-mapped to per-task or per-minute)")
      .Flag(&PublishOptions::price_per_task, "price-per-task", "", "Per-task price in USD, decimal string (dual-kind agents)")
      .Flag(&PublishOptions::price_per_minute, "price-per-minute", "", "Per-minute price in USD, decimal string (dual-kind agents)")
      .Flag(&PublishOptions::free_units, "free-units", "", "Free trial tasks or minutes per consumer organization, auto-detected from taskKinds")
      .Flag(&PublishOptions::free_tasks, "free-tasks", "", "Free trial task runs per consumer organization")
      .Flag(&PublishOptions::free_minutes, "free-minutes", "", "Free trial minutes per consumer organization")
      .Flag(&PublishOptions::accept_terms, "accept-terms", "", "Accept legal attestations non-interactively")
      .Flag(&PublishOptions::org_name, "org-name", "", "Set organization name (prompted on first publish)");
}

}  // namespace kestal::cli
