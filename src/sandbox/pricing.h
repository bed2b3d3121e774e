// The pricing limits the sandbox publishes, and the check of a publish request against them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/decimal.h"

namespace kestal::sandbox {

struct PricingLimits {
  support::Decimal min_per_task, min_per_minute, max_per_task, max_per_minute;
  int64_t max_free_tasks = 0;
  int64_t max_free_minutes = 0;
};

/// The sandbox's limits: a little tighter than the CLI's fallbacks, so that a run shows
/// which of the two it honoured.
const PricingLimits& SandboxLimits();
/// The wire document of GET /api/v1/pricing/limits.
nlohmann::ordered_json LimitsDocument(const PricingLimits& limits);

/// The refusal for a publish request's listing, billing mode, prices and free allowances,
/// or "" when they are acceptable.
std::string CheckPromotion(const nlohmann::json& envelope, const PricingLimits& limits);

}  // namespace kestal::sandbox
