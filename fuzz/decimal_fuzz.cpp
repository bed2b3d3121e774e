// libFuzzer target: decimal prices. Two numbers, one per line: each must read back from
// its own renderings, order both ways alike, and, as a --price-per-task flag under the
// second as the platform's maximum, give a six-digit price within the bounds or an error.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"
#include "publish/banner.h"
#include "publish/promotion.h"
#include "support/decimal.h"

namespace {

using kestal::fuzz::Require;
using kestal::support::Decimal;

// The text serves only as the detail of a failure message. Require does not return on failure, so
// later lines may dereference what an earlier check has established.
void CheckRenderings(const Decimal& d, std::string_view text) {
  const auto shortest = Decimal::Parse(d.Shortest());
  Require(shortest && *shortest == d, "Shortest reads back as the same value", text);
  Require(shortest->Shortest() == d.Shortest(), "Shortest is canonical", text);
  const auto exact = Decimal::Parse(d.Fixed(d.FractionDigits()));
  Require(exact && *exact == d, "Fixed with every written digit is exact", text);
  // With three fraction digits, as in 1.255, widths 0 and 2 may round, while 6 only pads to
  // 1.255000. Keeping the value is therefore demanded only when the width covers all the digits.
  for (const int digits : {0, 2, 6}) {
    const std::string fixed = d.Fixed(digits);
    const auto again = Decimal::Parse(fixed);
    Require(again && again->FractionDigits() == digits, "Fixed writes exactly its digits", fixed);
    Require(again->Fixed(digits) == fixed, "Fixed is idempotent", fixed);
    // Rounding -0.001 to two digits must give 0.00, not -0.00, since the text reads back with sign
    // 0.
    Require(fixed.front() != '-' || again->Sign() < 0, "no minus sign for zero", fixed);
    if (digits >= d.FractionDigits()) {
      Require(*again == d, "Fixed without rounding keeps the value", text);
    }
  }
  Require(d.Sign() == ((d <=> Decimal()) < 0   ? -1
                       : (d <=> Decimal()) > 0 ? 1
                                               : 0),
          "Sign agrees with comparing to zero", text);
  // The loop above has shown that Fixed(0) parses, so the result is used unchecked. 7.00 equals
  // its rounding and is an integer; 7.50 differs under any rounding mode.
  const auto whole = Decimal::Parse(d.Fixed(0));
  Require(d.IsInteger() == (*whole == d), "IsInteger agrees with rounding to 0 digits", text);
  // The check runs one way: an empty result is accepted even for an integer, as it may not fit in
  // 64 bits.
  if (const auto v = d.ToInt64()) {
    Require(d.IsInteger() && Decimal::FromInt(*v) == d, "ToInt64 keeps the value", text);
  }
}

// The publish path: the text as --price-per-task with `max` as the platform's maximum.
void CheckPriceFlag(std::string_view text, std::string_view max) {
  static kestal::fuzz::FuzzContext fc;  // nothing of one input stays in it
  kestal::publish::PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  flags.price_per_task = std::string(text);
  flags.accept_terms = true;
  flags.non_interactive = true;
  kestal::publish::PricingLimits limits;
  limits.max_price_per_task = std::string(max);
  const auto input =
      kestal::publish::CollectPromotionInput(fc.ctx(), false, true, flags, nullptr, limits);
  // Refusal is a valid outcome for bad text or a price over the maximum, provided it carries a
  // message.
  if (!input) {
    Require(!input.error().what().empty(), "a refused price says why", text);
    return;
  }
  Require(input->price_per_task.has_value(), "a paid agent keeps its price", text);
  const std::string& price = *input->price_per_task;
  const auto parsed = Decimal::Parse(price);
  Require(parsed && parsed->FractionDigits() == 6, "prices have six fractional digits", price);
  Require(parsed->Sign() >= 0, "prices are never negative", price);
  // A maximum that does not parse gives no bound to compare with, so only the other checks apply.
  if (const auto bound = Decimal::Parse(max)) {
    Require(*parsed <= *bound, "prices stay within the platform's maximum", price);
  }
  const std::string usd = kestal::publish::formatUSD(price);
  Require(usd.starts_with("$"), "formatUSD starts with $", usd);
  Require(kestal::publish::moneyGtZero(price) == (parsed->Sign() > 0),
          "moneyGtZero agrees with the sign", price);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = kestal::fuzz::AsText(data, size);
  const size_t nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  // Only the first newline splits the input; later ones stay in the second number. Without one,
  // the whole input is the first number and 25.00 the second.
  const std::string_view b = nl == std::string_view::npos ? "25.00" : in.substr(nl + 1);
  const auto da = Decimal::Parse(a);
  const auto db = Decimal::Parse(b);
  if (da) {
    CheckRenderings(*da, a);
  }
  if (db) {
    CheckRenderings(*db, b);
  }
  if (da && db) {
    const auto ab = *da <=> *db;
    const auto ba = *db <=> *da;
    Require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "ordering is antisymmetric", in);
    // 1.5 and 1.50 compare equal, so both must shorten to the same text, and unequal values must
    // not.
    Require((ab == 0) == (da->Shortest() == db->Shortest()),
            "equal values have the same shortest form", in);
  }
  // The raw text goes in even when neither number parsed, so the refusal paths are exercised too.
  CheckPriceFlag(a, b);
  return 0;
}
