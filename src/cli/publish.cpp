// kestal publish: publish the agent card with listing and pricing.
#include "publish/publish.h"
#include "cli/commands.h"
#include "cli/root.h"
#include "prompt/terminal.h"
#include "publish/banner.h"

namespace kestal::cli {
namespace {

// Whether the run will ask anything about listing, billing or terms.
bool publishNeedsInteractivePrompt(const PublishOptions& opts) {
  // Both flags must be given to skip the questions, whatever their values are.
  if (!opts.changed.contains("listing") || !opts.changed.contains("billing-mode")) {
    return true;
  }
  // "--listing public --billing-mode free" asks nothing more; with "paid" the terms are still open
  // until --accept-terms is given.
  return opts.billing_mode == "paid" && !opts.changed.contains("accept-terms");
}

// Copies a listing, billing, trial or price value only when its flag was given, so
// CollectPromotionInput can tell a missing answer from a default. Prices fail here when empty; the
// other values are passed on unchecked.
Expected<publish::PromotionFlags> collectPromotionFlags(const PublishOptions& opts,
                                                        bool interactive, bool enterprise) {
  publish::PromotionFlags flags;
  flags.accept_terms = opts.accept_terms;
  flags.non_interactive = !interactive;
  // Goes by presence, not value: a flag set explicitly to its default still counts as given.
  const auto given = [&](const char* name) { return opts.changed.contains(name); };
  // This is only a default; a given --billing-mode is copied further down.
  if (enterprise && !given("billing-mode")) {
    flags.billing_mode = "free";  // enterprise instances have no paid agents
  }
  if (given("listing")) {
    flags.listing = opts.listing;
  }
  if (given("billing-mode")) {
    flags.billing_mode = opts.billing_mode;
  }
  if (given("free-units")) {
    flags.free_units = opts.free_units;
  }
  if (given("free-tasks")) {
    flags.free_tasks = opts.free_tasks;
  }
  if (given("free-minutes")) {
    flags.free_minutes = opts.free_minutes;
  }
  // An absent flag leaves the field unset and succeeds, while "--price=" fails with "--price
  // requires a non-empty decimal value". Whether the text is a number is not checked here.
  const auto price = [&](const char* name, const std::string& value,
                         std::optional<std::string>& field) -> Expected<void> {
    if (!given(name)) {
      return {};
    }
    if (value.empty()) {
      return Fail("--" + std::string(name) + " requires a non-empty decimal value");
    }
    field = value;
    return {};
  };
  KESTAL_TRY(price("price", opts.price, flags.price), "");
  KESTAL_TRY(price("price-per-task", opts.price_per_task, flags.price_per_task), "");
  KESTAL_TRY(price("price-per-minute", opts.price_per_minute, flags.price_per_minute), "");
  return flags;
}

}  // namespace

// Each step feeds the next: prep supplies the enterprise mark for the flags, the backend address
// for the limits and the task kinds for the promotion. Steps wrapped in a TRY macro end the run at
// their first error, so finalizePublish is reached only with an organization and a complete
// promotion.
Expected<void> RunPublish(const PublishOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
  KESTAL_TRY_ASSIGN(publish::PublishPrep prep,
                    publish::preparePublish(ctx, cwd, opts.args, opts.api_key, opts.api_key_stdin),
                    "");
  const bool interactive = prompt::isInteractive(ctx);
  // The intro leads into the questions, so it is left out when the flags already answer them all.
  if (interactive && !prep.enterprise && publishNeedsInteractivePrompt(opts)) {
    publish::printPublishIntro(ctx.io.out, prep.agent_name);
  }
  // Keeps "--org-name=" (an empty name was given) apart from no flag at all (nullopt).
  const std::optional<std::string> org_name =
      opts.changed.contains("org-name") ? std::optional(opts.org_name) : std::nullopt;
  KESTAL_TRY_ASSIGN(const publish::FinalizeInput input,
                    publish::prepareOrganization(ctx, prep, interactive, opts.api_key,
                                                 opts.api_key_stdin, org_name, "kestal publish"),
                    "");
  KESTAL_TRY_ASSIGN(const publish::PromotionFlags flags,
                    collectPromotionFlags(opts, interactive, prep.enterprise), "");
  // Returns plain limits rather than an Expected, so this step has no error to pass on.
  const publish::PricingLimits limits = publish::FetchPricingLimits(ctx.http, prep.backend_url);
  KESTAL_TRY_ASSIGN(const publish::Promotion promotion,
                    publish::CollectPromotionInput(ctx, prep.is_streaming, prep.is_request, flags,
                                                   nullptr, limits),
                    "");
  return publish::finalizePublish(ctx, prep, promotion, input);
}

// The flag names here are repeated as strings in the changed.contains checks above. Rename both
// together: a mismatch still compiles, but the flag then looks as if it was never given.
// MaximumNArgs(1) makes the path optional, so opts.args may be empty.
void RegisterPublish(CommandTree& tree, RunFn<PublishOptions> run) {
  tree.Add<PublishOptions>(
          nullptr,
          {"publish [path]", "Publish an agent to the registry",
           R"(Publish the agent card to the registry. Requires prior authentication via 'kestal login' or --api-key.)",
           MaximumNArgs(1)},
          Interruptible<PublishOptions>(std::move(run)))
      .Flag(&PublishOptions::api_key, "api-key", "", "Use a pre-obtained API key")
      .Flag(&PublishOptions::api_key_stdin, "api-key-stdin", "", "Read API key from stdin")
      .Flag(&PublishOptions::listing, "listing", "", "Visibility: public or private")
      .Flag(&PublishOptions::billing_mode, "billing-mode", "",
            "Billing mode: free or paid (required)")
      .Flag(&PublishOptions::price, "price", "",
            "Price in USD, decimal string (auto-mapped to per-task or per-minute)")
      .Flag(&PublishOptions::price_per_task, "price-per-task", "",
            "Per-task price in USD, decimal string (dual-kind agents)")
      .Flag(&PublishOptions::price_per_minute, "price-per-minute", "",
            "Per-minute price in USD, decimal string (dual-kind agents)")
      .Flag(&PublishOptions::free_units, "free-units", "",
            "Free trial tasks or minutes per consumer organization, auto-detected from taskKinds")
      .Flag(&PublishOptions::free_tasks, "free-tasks", "",
            "Free trial task runs per consumer organization")
      .Flag(&PublishOptions::free_minutes, "free-minutes", "",
            "Free trial minutes per consumer organization")
      .Flag(&PublishOptions::accept_terms, "accept-terms", "",
            "Accept legal attestations non-interactively")
      .Flag(&PublishOptions::org_name, "org-name", "",
            "Set organization name (prompted on first publish)");
}

}  // namespace kestal::cli
