/*
 * Runs a table of publish envelopes through CheckPromotion and compares the full refusal text,
 * where "" means accepted. It then compares the limits document as serialised text.
 */
#include "sandbox/pricing.h"

#include <gtest/gtest.h>

namespace kestal::sandbox {
namespace {

TEST(PricingTest, PromotionsAreCheckedAgainstTheLimits) {
  struct Case {
    std::string name;
    nlohmann::json envelope;
    std::string refusal;
  };
  // A paid request that lacks only a price, so each case built on it adds just what it tests. The
  // case without terms is written out in full, because update can add or replace keys but not
  // remove them.
  const nlohmann::json paid = {
      {"listing", "public"}, {"billingMode", "paid"}, {"tcAcceptedAt", "2026-01-01T00:00:00Z"}};
  auto with = [&](nlohmann::json extra) {
    nlohmann::json e = paid;
    e.update(extra);
    return e;
  };
  // The boundary cases lie one millionth apart, the smallest step six digits allow: 10.000000 is
  // accepted and 10.000001 refused, and 0.009999 is just under the minimum of 0.01.
  const Case cases[] = {
      {"free", {{"listing", "private"}, {"billingMode", "free"}}, ""},
      {"free with a zero price",
       {{"listing", "private"}, {"billingMode", "free"}, {"pricePerTask", "0.000000"}},
       ""},
      {"free with a price",
       {{"listing", "private"}, {"billingMode", "free"}, {"pricePerTask", "0.100000"}},
       "free agents cannot have positive prices"},
      {"no listing", {{"billingMode", "free"}}, "listing must be public or private"},
      {"odd billing",
       {{"listing", "public"}, {"billingMode", "cheap"}},
       "billingMode must be free or paid"},
      {"paid at the maximum", with({{"pricePerTask", "10.000000"}}), ""},
      {"paid above the maximum", with({{"pricePerTask", "10.000001"}}),
       "pricePerTask must be 0 or between 0.001 and 10 USD"},
      {"paid below the minimum", with({{"pricePerMinute", "0.009999"}}),
       "pricePerMinute must be 0 or between 0.01 and 1 USD"},
      {"paid with five digits", with({{"pricePerTask", "0.10000"}}),
       "pricePerTask must be a decimal string with 6 fractional digits"},
      {"paid without a positive price", with({{"pricePerTask", "0.000000"}}),
       "paid agents need at least one price above 0"},
      {"paid without terms",
       {{"listing", "public"}, {"billingMode", "paid"}, {"pricePerTask", "1.000000"}},
       "paid agents need the terms accepted (tcAcceptedAt)"},
      {"free tasks at the maximum",
       with({{"pricePerTask", "1.000000"}, {"freeTasksPerConsumer", 50}}), ""},
      {"free tasks above it", with({{"pricePerTask", "1.000000"}, {"freeTasksPerConsumer", 51}}),
       "freeTasksPerConsumer must be a whole number from 0 to 50"},
      {"free minutes as text",
       with({{"pricePerMinute", "0.500000"}, {"freeMinutesPerConsumer", "5"}}),
       "freeMinutesPerConsumer must be a whole number from 0 to 30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPromotion(c.envelope, SandboxLimits()), c.refusal) << c.name;
  }
  // Comparing text also fixes the order of the keys and the two decimals of the maximums: "10.00"
  // here, but "10" in the refusals above.
  EXPECT_EQ(LimitsDocument(SandboxLimits()).dump(),
            R"({"minPricePerTask":"0.001","minPricePerMinute":"0.01","maxPricePerTask":"10.00",)"
            R"("maxPricePerMinute":"1.00","maxFreeTasksAllowed":50,"maxFreeMinutesAllowed":30})");
}

}  // namespace
}  // namespace kestal::sandbox
