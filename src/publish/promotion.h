// How an agent is promoted when it is published: listing, billing mode, USD
// prices, free trial allowances and the paid-agent attestations, from flags or
// from prompts, checked against the pricing limits the platform publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "prompt/line.h"
#include "support/error.h"
#include "support/http.h"

namespace kestal::publish {

/// What the command line supplied; an absent field means its flag was not
/// given.
struct PromotionFlags {
  std::optional<std::string> listing;           // --listing
  std::optional<std::string> billing_mode;      // --billing-mode
  std::optional<std::string> price;             // --price
  std::optional<std::string> price_per_task;    // --price-per-task
  std::optional<std::string> price_per_minute;  // --price-per-minute
  std::optional<int64_t> free_units;            // --free-units
  std::optional<int64_t> free_tasks;            // --free-tasks
  std::optional<int64_t> free_minutes;          // --free-minutes
  bool accept_terms = false;                    // --accept-terms
  bool non_interactive = false;                 // no prompt may be shown
};

/// Price and free-trial bounds published by the platform. Prices are decimal
/// text as the platform states them (messages quote them unchanged); a
/// free-trial maximum of 0 or less disables that kind of trial.
struct PricingLimits {
  std::string min_price_per_task = "0.0001";
  std::string min_price_per_minute = "0.01";
  std::string max_price_per_task = "25.00";
  std::string max_price_per_minute = "1.00";
  int64_t max_free_tasks_allowed = 100;
  int64_t max_free_minutes_allowed = 30;

  bool operator==(const PricingLimits&) const = default;
};

/// The bounds used whenever the platform's cannot be fetched.
PricingLimits DefaultPricingLimits();

/// GETs <backend>/api/v1/pricing/limits without credentials (5-second timeout).
/// Never fails: an empty backend, a transport error, a status other than 200 or
/// a body of another shape gives the defaults; each field the platform sends
/// replaces its default.
PricingLimits FetchPricingLimits(support::HttpTransport& http, std::string_view backend_url);

/// The promotion that goes into the publish request.
struct PromotionInput {
  std::string listing;                          // "public" or "private"
  std::string billing_mode;                     // "free" or "paid"
  std::optional<std::string> price_per_task;    // exactly 6 fractional digits ("0.100000")
  std::optional<std::string> price_per_minute;  // likewise
  std::optional<int64_t> free_tasks;            // positive when present
  std::optional<int64_t> free_minutes;          // positive when present
  std::string tc_accepted_at;  // RFC 3339 UTC ("2026-05-01T12:00:00Z"), paid agents only

  bool operator==(const PromotionInput&) const = default;
};

/// Turns the flags and, unless flags.non_interactive, answers to prompts into
/// the promotion. `handles_pipe` / `handles_request` are the card's task kinds
/// (pipe tasks are priced per minute, request tasks per task). Prompts write to
/// ctx.io.out and read whole lines from `scanner`, or from ctx.io.in when it is
/// null; one reader serves every prompt of the call. The first flag error or
/// refusal is returned; wrong answers to a prompt are explained and asked
/// again.
[[nodiscard]] Expected<PromotionInput> CollectPromotionInput(Context& ctx, bool handles_pipe,
                                                             bool handles_request,
                                                             const PromotionFlags& flags,
                                                             prompt::LineReader* scanner,
                                                             const PricingLimits& limits);

}  // namespace kestal::publish
