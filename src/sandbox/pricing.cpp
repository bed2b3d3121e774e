/*
 * Checks a publish request against a set of pricing limits and writes those limits out as JSON.
 * The checks run in a fixed order and the first problem is the answer, so a request with several
 * faults gets one message. Both price checks feed one shared flag, which the rules for free and
 * paid agents read afterwards. Absent prices and allowances pass their own checks.
 */
#include "sandbox/pricing.h"

#include <optional>

namespace kestal::sandbox {
namespace {

using support::Decimal;

// Only for literals known to parse, since the result is dereferenced without a check.
Decimal D(const char* text) { return *Decimal::Parse(text); }

// A price as the wire carries it: a decimal string with exactly 6 fractional digits.
std::optional<Decimal> WirePrice(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  auto d = Decimal::Parse(value.get<std::string>());
  // Trailing zeros count as digits: "0.100000" passes and "0.10000" does not.
  if (!d || d->FractionDigits() != 6 || d->Sign() < 0) {
    return std::nullopt;
  }
  return *d;
}

std::string CheckPrice(const nlohmann::json& envelope, const char* key, const Decimal& min,
                       const Decimal& max, bool& positive) {
  if (!envelope.contains(key)) {
    return "";
  }
  const auto price = WirePrice(envelope[key]);
  if (!price) {
    return std::string(key) + " must be a decimal string with 6 fractional digits";
  }
  // Zero means no charge and must return before the range check, which would refuse it as below
  // the minimum.
  if (price->Sign() == 0) {
    return "";
  }
  // The flag is only ever set, never cleared, so a zero in the second price cannot undo a positive
  // first one.
  positive = true;
  if (*price < min || *price > max) {
    return std::string(key) + " must be 0 or between " + min.Shortest() + " and " + max.Shortest() +
           " USD";
  }
  return "";
}

std::string CheckAllowance(const nlohmann::json& envelope, const char* key, int64_t max) {
  if (!envelope.contains(key)) {
    return "";
  }
  const auto& value = envelope[key];
  // The type test comes first so that the conversions run on integers only; "5" and 5.0 are both
  // refused.
  if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > max) {
    return std::string(key) + " must be a whole number from 0 to " + std::to_string(max);
  }
  return "";
}

}  // namespace

const PricingLimits& SandboxLimits() {
  static const PricingLimits limits{D("0.001"), D("0.01"), D("10.00"), D("1.00"), 50, 30};
  return limits;
}

nlohmann::ordered_json LimitsDocument(const PricingLimits& limits) {
  nlohmann::ordered_json doc;
  doc["minPricePerTask"] = limits.min_per_task.Shortest();
  doc["minPricePerMinute"] = limits.min_per_minute.Shortest();
  doc["maxPricePerTask"] = limits.max_per_task.Fixed(2);
  doc["maxPricePerMinute"] = limits.max_per_minute.Fixed(2);
  doc["maxFreeTasksAllowed"] = limits.max_free_tasks;
  doc["maxFreeMinutesAllowed"] = limits.max_free_minutes;
  return doc;
}

std::string CheckPromotion(const nlohmann::json& envelope, const PricingLimits& limits) {
  const std::string listing = envelope.value("listing", "");
  if (listing != "public" && listing != "private") {
    return "listing must be public or private";
  }
  const std::string billing = envelope.value("billingMode", "");
  if (billing != "free" && billing != "paid") {
    return "billingMode must be free or paid";
  }
  bool positive = false;
  // All four checks run, left to right, while this list is built, so the flag is final before the
  // billing rules read it.
  for (const std::string& problem :
       {CheckPrice(envelope, "pricePerTask", limits.min_per_task, limits.max_per_task, positive),
        CheckPrice(envelope, "pricePerMinute", limits.min_per_minute, limits.max_per_minute,
                   positive),
        CheckAllowance(envelope, "freeTasksPerConsumer", limits.max_free_tasks),
        CheckAllowance(envelope, "freeMinutesPerConsumer", limits.max_free_minutes)}) {
    if (!problem.empty()) {
      return problem;
    }
  }
  if (billing == "free") {
    return positive ? "free agents cannot have positive prices" : "";
  }
  if (!positive) {
    return "paid agents need at least one price above 0";
  }
  const auto accepted = envelope.find("tcAcceptedAt");
  if (accepted == envelope.end() || !accepted->is_string() ||
      accepted->get<std::string>().empty()) {
    return "paid agents need the terms accepted (tcAcceptedAt)";
  }
  return "";
}

}  // namespace kestal::sandbox
