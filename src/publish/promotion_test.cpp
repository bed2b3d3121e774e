// Promotion input from flags and scripted prompt answers, and the pricing
// limits fetch.
#include "publish/promotion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::publish {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::TestContext;

// Checks two things: the limits fetch, run over real HTTP against a local fake server, and the
// collector, run in a test context that captures its output. Flag-only rows go through one table
// with prompts forbidden and must print nothing. Dialogue tests feed scripted lines through
// Interactive and compare the printed text with the prompt constants below, so wording and order
// are both fixed. Expected paid results come from PaidResult, which carries this timestamp, so
// they hold only while the test clock still reads its starting value when the terms are accepted.
constexpr const char* kAcceptedAt = "2026-05-28T20:26:40Z";  // the test clock's start

// Varies only the trial maximums; the price bounds keep their member defaults. Tasks come first,
// so Limits(100, 0) disables minutes and leaves tasks open.
PricingLimits Limits(int64_t max_free_tasks, int64_t max_free_minutes) {
  PricingLimits limits;
  limits.max_free_tasks_allowed = max_free_tasks;
  limits.max_free_minutes_allowed = max_free_minutes;
  return limits;
}

// ---- FetchPricingLimits ----

TEST(FetchPricingLimits, ReplacesOnlyWhatAWellFormedDocumentSends) {
  // Each field gets a value that differs from its default, so a field the fetch failed to read
  // would show up as a mismatch.
  PricingLimits all;
  all.min_price_per_task = "0.001";
  all.min_price_per_minute = "0.05";
  all.max_price_per_task = "50";
  all.max_price_per_minute = "2.5";
  all.max_free_tasks_allowed = 7;
  all.max_free_minutes_allowed = 0;
  // Starts from the defaults because the matching body sends two usable fields. The zero allowance
  // must replace 100, while the null and empty fields in the same body must change nothing.
  PricingLimits partial = DefaultPricingLimits();
  partial.max_price_per_task = "10.00";
  partial.max_free_tasks_allowed = 0;

  struct Case {
    const char* name;
    FakeResponse response;
    PricingLimits want;
  };
  // In the rows with a bad price, a valid maxFreeTasksAllowed of 1 stands next to it. Expecting
  // the plain defaults, with 100, therefore shows that one malformed field discards the whole body
  // instead of being skipped. The largest number, 18446744073709551615, is 2^64-1: it does not fit
  // int64_t and must be refused, not wrapped to a negative maximum.
  const Case cases[] = {
      {"every field",
       {200, R"({"minPricePerTask":"0.001","minPricePerMinute":"0.05","maxPricePerTask":"50",)"
             R"("maxPricePerMinute":"2.5","maxFreeTasksAllowed":7,"maxFreeMinutesAllowed":0})"},
       all},
      {"some fields; zero replaces, null and empty keep the default",
       {200, R"({"maxPricePerTask":"10.00","maxFreeTasksAllowed":0,"minPricePerTask":"",)"
             R"("maxFreeMinutesAllowed":null,"minPricePerMinute":null,"extra":[1]})"},
       partial},
      {"empty object", {200, "{}"}, DefaultPricingLimits()},
      {"server error", {500, R"({"maxFreeTasksAllowed":1})"}, DefaultPricingLimits()},
      {"other success status", {201, R"({"maxFreeTasksAllowed":1})"}, DefaultPricingLimits()},
      {"not JSON", {200, "<html>"}, DefaultPricingLimits()},
      {"array", {200, "[]"}, DefaultPricingLimits()},
      {"price as a number",
       {200, R"({"maxPricePerTask":10,"maxFreeTasksAllowed":1})"},
       DefaultPricingLimits()},
      {"price that is not a decimal",
       {200, R"({"maxPricePerTask":"ten","maxFreeTasksAllowed":1})"},
       DefaultPricingLimits()},
      {"fractional allowance", {200, R"({"maxFreeTasksAllowed":1.5})"}, DefaultPricingLimits()},
      {"allowance as text", {200, R"({"maxFreeTasksAllowed":"5"})"}, DefaultPricingLimits()},
      {"allowance beyond 64 bits",
       {200, R"({"maxFreeTasksAllowed":18446744073709551615})"},
       DefaultPricingLimits()},
  };
  FakeServer server;
  // The route's handler captures this by reference, so assigning it before each fetch changes the
  // reply without registering the route again.
  FakeResponse current;
  server.Route("GET", "/api/v1/pricing/limits",
               [&current](const testing::RecordedRequest&) { return current; });
  support::CurlTransport http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.response;
    // Compares all six fields through the defaulted operator==, so a row also fails if a field it
    // does not mention has changed.
    EXPECT_EQ(FetchPricingLimits(http, server.url()), c.want);
  }
  const auto requests = server.requests();
  // One request per row means that neither an error status nor an unusable body leads to a retry.
  // Being an ASSERT, it also protects the indexing below.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/pricing/limits");
  // The request must carry neither a credential nor a protocol version, so the lookup does not
  // depend on being logged in.
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(requests[0].Header("Kestal-Protocol-Version"), "");
}

TEST(FetchPricingLimits, DefaultsWithoutABackend) {
  FakeServer server;
  // Serves 3 where the default is 100, which makes a reply that was really used easy to tell from
  // a fallback.
  server.Route("GET", "/api/v1/pricing/limits", FakeResponse{200, R"({"maxFreeTasksAllowed":3})"});
  support::CurlTransport http;
  EXPECT_EQ(FetchPricingLimits(http, ""), DefaultPricingLimits());
  // The returned defaults alone could not tell a request that was never sent from one that failed,
  // so the server's record is checked as well.
  EXPECT_TRUE(server.requests().empty());
  // A trailing "/" on the backend does not double the separator.
  EXPECT_EQ(FetchPricingLimits(http, server.url() + "/").max_free_tasks_allowed, 3);
  // Index 0 is the trailing-slash request, because the call with the empty backend recorded
  // nothing.
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/pricing/limits");

  // Nothing listening: the defaults, not an error.
  EXPECT_EQ(FetchPricingLimits(http, "http://127.0.0.1:1"), DefaultPricingLimits());

  // Spelled out as literals because the expected prompts and errors further down quote the same
  // text, such as "25.00 or less". A changed default needs those strings changed too.
  const PricingLimits d = DefaultPricingLimits();
  EXPECT_EQ(d.min_price_per_task, "0.0001");
  EXPECT_EQ(d.min_price_per_minute, "0.01");
  EXPECT_EQ(d.max_price_per_task, "25.00");
  EXPECT_EQ(d.max_price_per_minute, "1.00");
  EXPECT_EQ(d.max_free_tasks_allowed, 100);
  EXPECT_EQ(d.max_free_minutes_allowed, 30);
}

// ---- CollectPromotionInput from flags only ----

struct Kinds {
  // CollectPromotionInput takes the two kinds in this order. Both are bool, so swapping them would
  // compile and silently price tasks by the wrong unit.
  bool pipe;
  bool request;
};
constexpr Kinds kRequestOnly{false, true};
constexpr Kinds kPipeOnly{true, false};
// With both kinds the generic --price and --free-units are ambiguous, so rows for this agent use
// the per-kind flags unless they test that refusal.
constexpr Kinds kDual{true, true};

// Passing nullopt leaves a flag as not given. Prompts are switched off here, so a missing value
// must come back as an error instead of a question.
PromotionFlags Flags(std::optional<std::string> listing, std::optional<std::string> billing) {
  PromotionFlags f;
  f.listing = std::move(listing);
  f.billing_mode = std::move(billing);
  f.non_interactive = true;
  return f;
}

// Terms are accepted but no price is set. A row built on this must add a positive price to
// succeed, and can fail on prices or trials without tripping over the terms check.
PromotionFlags Paid() {
  PromotionFlags f = Flags("public", "paid");
  f.accept_terms = true;
  return f;
}

// Takes the flags by value, lets the callback edit that copy and returns it, so that a table row
// can state its changes within a single expression.
template <typename Fn>
PromotionFlags With(PromotionFlags f, Fn fn) {
  fn(f);
  return f;
}

// Expected result for a public paid agent. Leaving out an allowance means no trial, which is also
// what a flag or an answer of 0 must produce: the result holds nullopt, not 0.
PromotionInput PaidResult(std::optional<std::string> task, std::optional<std::string> minute,
                          std::optional<int64_t> free_tasks = std::nullopt,
                          std::optional<int64_t> free_minutes = std::nullopt) {
  // Filled by position, so this depends on the member order of PromotionInput. Swapping the two
  // prices or the two allowances there would still compile and would mix up tasks and minutes
  // here.
  return PromotionInput{"public",   "paid",       std::move(task), std::move(minute),
                        free_tasks, free_minutes, kAcceptedAt};
}

TEST(CollectPromotionInput, FlagsWithoutPrompts) {
  struct Case {
    const char* name;
    Kinds kinds;
    PromotionFlags flags;
    PricingLimits limits;
    std::optional<PromotionInput> want;  // absent: `error` is expected
    // Read only when `want` is absent; rows that expect success put an empty string here.
    const char* error;
  };
  const PricingLimits defaults = DefaultPricingLimits();
  PricingLimits narrow = defaults;
  // Bounds written with fewer digits than the defaults, so the error rows can show that the
  // platform's text is quoted as sent: "5 or less", not "5.00 or less".
  narrow.max_price_per_task = "5";
  narrow.min_price_per_minute = "0.5";
  // The first error wins, so each row has to satisfy the checks that come before the one it is
  // about. The terms row, for instance, carries a valid price, or the missing price would be
  // reported instead.
  const Case cases[] = {
      // Combinations checked before anything else.
      {"dual-kind with --price", kDual,
       With(PromotionFlags{},
            [](auto& f) {
              // Listing and billing mode are missing as well, so getting the combination message
              // proves that this check comes before those two.
              f.price = "1";
              f.non_interactive = true;
            }),
       defaults, std::nullopt,
       "agent has both request and pipe taskKinds - use --price-per-task and "
       "--price-per-minute instead of --price"},
      {"dual-kind with --free-units", kDual, With(Paid(), [](auto& f) { f.free_units = 0; }),
       defaults, std::nullopt,
       "agent has both request and pipe taskKinds - use --free-tasks and "
       "--free-minutes "
       "instead of --free-units"},
      {"--price with --price-per-task", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              // Equal values still conflict: the check looks at whether both flags were given, not
              // at what they say. The --free-units rows below follow the same rule.
              f.price = "1";
              f.price_per_task = "1";
            }),
       defaults, std::nullopt, "--price and --price-per-task are mutually exclusive"},
      {"--price with --price-per-minute", kPipeOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "1";
              f.price_per_minute = "1";
            }),
       defaults, std::nullopt, "--price and --price-per-minute are mutually exclusive"},
      {"--free-units with --free-tasks", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.free_units = 1;
              f.free_tasks = 1;
            }),
       defaults, std::nullopt, "--free-units and --free-tasks are mutually exclusive"},
      {"--free-units with --free-minutes", kPipeOnly,
       With(Paid(),
            [](auto& f) {
              f.free_units = 1;
              f.free_minutes = 1;
            }),
       defaults, std::nullopt, "--free-units and --free-minutes are mutually exclusive"},
      // Listing and billing mode.
      {"listing spelled otherwise", kRequestOnly, Flags("Public", "free"), defaults, std::nullopt,
       R"(--listing must be "public" or "private", got "Public")"},
      {"missing listing", kRequestOnly, Flags(std::nullopt, "free"), defaults, std::nullopt,
       "Missing --listing. Pass --listing public or --listing private."},
      {"unknown billing mode", kRequestOnly, Flags("private", "pay\"d"), defaults, std::nullopt,
       R"(--billing-mode must be "free" or "paid", got "pay\"d")"},
      {"missing billing mode", kRequestOnly, Flags("private", std::nullopt), defaults, std::nullopt,
       "Missing --billing-mode. Pass --billing-mode free or --billing-mode "
       "paid."},
      // Free agents.
      {"free with a zero price and trial flags", kRequestOnly,
       With(Flags("private", "free"),
            [](auto& f) {
              // A zero price is compatible with a free agent. The 9999 trial runs are far above
              // the maximum of 100, yet they are neither checked nor stored, because trials apply
              // to paid agents only.
              f.price = "$0.00";
              f.free_tasks = 9999;
            }),
       defaults, PromotionInput{"private", "free"}, ""},
      {"free with a positive per-task price", kRequestOnly,
       With(Flags("private", "free"), [](auto& f) { f.price_per_task = "0.5"; }), defaults,
       std::nullopt,
       "Free agents cannot include positive prices. Use --billing-mode paid or "
       "remove the "
       "price flags."},
      {"free with a positive price for a kind the agent lacks", kRequestOnly,
       With(Flags("public", "free"), [](auto& f) { f.price_per_minute = "0.01"; }), defaults,
       std::nullopt,
       "Free agents cannot include positive prices. Use --billing-mode paid or "
       "remove the "
       "price flags."},
      // Paid agents: prices.
      {"request-only --price is per task", kRequestOnly,
       With(Paid(), [](auto& f) { f.price = "0.25"; }), defaults,
       PaidResult("0.250000", std::nullopt), ""},
      {"pipe-only --price is per minute", kPipeOnly,
       With(Paid(), [](auto& f) { f.price = " $ 1.00 "; }), defaults,
       PaidResult(std::nullopt, "1.000000"), ""},
      {"dual-kind with both prices", kDual,
       With(Paid(),
            [](auto& f) {
              // Exactly the maximum, so the upper bound is inclusive. The zero per-minute price is
              // allowed because the other price is positive, and it is kept as "0.000000" instead
              // of being dropped.
              f.price_per_task = "25.00";
              f.price_per_minute = "0";
            }),
       defaults, PaidResult("25.000000", "0.000000"), ""},
      {"per-minute price ignored for a request-only agent", kRequestOnly,
       With(Paid(), [](auto& f) { f.price_per_minute = "0.5"; }), defaults, std::nullopt,
       "Paid agents need at least one price above 0. Use --price-per-task "
       "and/or "
       "--price-per-minute."},
      {"only a zero price", kRequestOnly, With(Paid(), [](auto& f) { f.price_per_task = "0"; }),
       defaults, std::nullopt,
       "Paid agents need at least one price above 0. Use --price-per-task "
       "and/or "
       "--price-per-minute."},
      {"not a number", kRequestOnly, With(Paid(), [](auto& f) { f.price = "1e2"; }), defaults,
       std::nullopt, "Enter a valid USD amount, for example 0.25 or 12.00."},
      {"negative", kRequestOnly, With(Paid(), [](auto& f) { f.price = "-0.5"; }), defaults,
       std::nullopt, "Price per task must be 0 or greater."},
      {"seven fractional digits", kRequestOnly,
       With(Paid(), [](auto& f) { f.price = "0.1234567"; }), defaults, std::nullopt,
       "Price per task: max 6 fractional digits"},
      {"trailing zeros count as digits", kPipeOnly,
       With(Paid(), [](auto& f) { f.price = "0.5000000"; }), defaults, std::nullopt,
       "Price per minute: max 6 fractional digits"},
      {"above the maximum", kRequestOnly, With(Paid(), [](auto& f) { f.price = "25.000001"; }),
       defaults, std::nullopt, "Price per task must be 25.00 or less."},
      {"below the minimum", kRequestOnly, With(Paid(), [](auto& f) { f.price = "0.00005"; }),
       defaults, std::nullopt, "Price per task must be 0 or at least 0.0001."},
      {"the platform's own bounds are quoted", kDual,
       With(Paid(), [](auto& f) { f.price_per_task = "5.01"; }), narrow, std::nullopt,
       "Price per task must be 5 or less."},
      {"per-minute minimum from the platform", kPipeOnly,
       With(Paid(), [](auto& f) { f.price_per_minute = "0.49"; }), narrow, std::nullopt,
       "Price per minute must be 0 or at least 0.5."},
      // Paid agents: free trials.
      {"--free-units on a pipe-only agent is minutes", kPipeOnly,
       With(Paid(),
            [](auto& f) {
              // Only a per-minute price is supplied, and the generic unit flag follows the agent's
              // single kind, so 10 ends up in free_minutes and free_tasks stays empty.
              f.price = "0.5";
              f.free_units = 10;
            }),
       defaults, PaidResult(std::nullopt, "0.500000", std::nullopt, 10), ""},
      {"--free-units on a request-only agent is task runs", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              // Equal to the default maximum and accepted; the row with 101 further down is the
              // first value refused.
              f.free_units = 100;
            }),
       defaults, PaidResult("0.500000", std::nullopt, 100), ""},
      {"dual-kind with both allowances", kDual,
       With(Paid(),
            [](auto& f) {
              f.price_per_task = "1";
              // No per-minute price is given for this dual-kind agent. Without prompts that is not
              // an error as long as one price is positive, and the missing price stays absent from
              // the result.
              f.free_tasks = 3;
              f.free_minutes = 0;
            }),
       defaults, PaidResult("1.000000", std::nullopt, 3), ""},
      {"free minutes disabled", kPipeOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              // Ten minutes would fit the default maximum of 30, so the refusal can only come from
              // the maximum of 0 in this row.
              f.free_units = 10;
            }),
       Limits(100, 0), std::nullopt, "Free minutes are disabled by the platform (maximum is 0)."},
      {"free tasks disabled", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              f.free_tasks = 1;
            }),
       Limits(0, 30), std::nullopt, "Free tasks are disabled by the platform (maximum is 0)."},
      {"disabled trial with a zero flag is fine", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              // Zero asks for no trial, so it passes even where trials are disabled. This lets
              // scripts always pass the flag.
              f.free_tasks = 0;
            }),
       Limits(0, 0), PaidResult("0.500000", std::nullopt), ""},
      {"minutes flag ignored for a request-only agent", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              // Far above any limit in use, but an allowance for a kind the agent lacks is ignored
              // without being checked. Free agents treat prices differently: a positive price is
              // refused even for a kind the agent lacks.
              f.free_minutes = 500;
            }),
       Limits(0, 0), PaidResult("0.500000", std::nullopt), ""},
      {"allowance above the maximum", kRequestOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              f.free_tasks = 101;
            }),
       defaults, std::nullopt, "Maximum is 100."},
      {"negative allowance", kPipeOnly,
       With(Paid(),
            [](auto& f) {
              f.price = "0.5";
              // A negative count has its own message and is not taken to mean "no trial" as 0 is.
              f.free_minutes = -1;
            }),
       defaults, std::nullopt, "Enter a whole number of 0 or greater."},
      // Paid agents: terms.
      {"paid without --accept-terms", kRequestOnly,
       With(Flags("private", "paid"), [](auto& f) { f.price = "0.5"; }), defaults, std::nullopt,
       "Paid agents require --accept-terms to accept platform terms "
       "non-interactively."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    // Each row gets a fresh context, and the reader is null because nothing may be read.
    const auto got =
        CollectPromotionInput(t.ctx(), c.kinds.pipe, c.kinds.request, c.flags, nullptr, c.limits);
    if (c.want) {
      // Stops before an empty result is dereferenced. An ASSERT leaves the whole test, so the rows
      // after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
    // Holds for failing rows too: without prompts an error is only returned, never also printed by
    // the collector.
    EXPECT_EQ(t.out(), "") << "no prompt without a terminal";
  }
}

// ---- CollectPromotionInput with scripted answers ----

struct Outcome {
  // Both members are held by value, since the context that captured the text is gone once
  // Interactive returns.
  Expected<PromotionInput> result;
  std::string out;
};

// Runs one scripted dialogue. Each line of `answers` replies to one prompt, and the end of the
// string acts as end of input, so a script that is too short exercises that path instead of
// blocking.
Outcome Interactive(Kinds kinds, PromotionFlags flags, const std::string& answers,
                    PricingLimits limits = DefaultPricingLimits()) {
  TestContext t;
  // The listing question and its help quote this name, so it must match the text in kListing.
  t.ctx().settings.product_name = "Acme Grid";
  std::istringstream in(answers);
  prompt::LineReader scanner(in);
  // Set after the caller's flags are copied in, so a dialogue test cannot accidentally run with
  // prompts off.
  flags.non_interactive = false;
  auto result = CollectPromotionInput(t.ctx(), kinds.pipe, kinds.request, flags, &scanner, limits);
  return {std::move(result), t.out()};
}

// Compared byte for byte, including the ANSI codes that switch bold on and off. The leading
// newline belongs to the question and so is printed again each time it is repeated.
const std::string kListing =
    "\nWho should be able to discover and use this agent?\n"
    "  1. \033[1mPublic Agent\033[0m   Visible and usable by everyone on Acme "
    "Grid.\n"
    "  2. \033[1mPrivate Agent\033[0m  Visible and usable only by "
    "organizations you invite.\n"
    "Select visibility [1/2] (? for help): ";
const std::string kBilling =
    "\nHow should usage be priced?\n\n"
    "  1. \033[1mFree Agent\033[0m  No charge for any allowed consumer.\n"
    "  2. \033[1mPaid Agent\033[0m  Set usage prices and accept the paid-agent "
    "terms.\n\n"
    "Select billing [1/2] (? for help): ";
// Holds the default maximum and the default price of 0.10, so it fits only runs whose limits leave
// both unchanged. DefaultPriceFollowsTheLimits builds its own prompt for that reason.
const std::string kTaskPrice =
    "\033[1mPrice per task\033[0m in USD (up to 25.00) [0.10] (? for help): ";
const std::string kMinutePrice =
    "\033[1mPrice per minute\033[0m in USD (up to 1.00) [0.10] (? for help): ";
// Printed once, ahead of the first trial question; a repeated question does not bring it back.
const std::string kTrialIntro =
    "\n\033[1mOptional free trial allowance\033[0m\n\n"
    "You can let each consumer organization try this paid agent before charges "
    "begin.\n"
    "Leave blank for 0. Trial usage is tracked per consumer organization, not "
    "per user.\n";
// The explanation and example are part of the question, so the whole block appears again after
// each wrong answer or help request.
const std::string kTaskTrial =
    "\033[1mHow many task runs\033[0m should each "
    "consumer organization get for free before "
    "per-task charges begin?\n"
    "Example: 5 means the first 5 completed request "
    "tasks are free for that consumer "
    "organization.\n"
    "\033[1mFree trial task runs per consumer "
    "organization [0]\033[0m (? for help): ";
const std::string kMinuteTrial =
    "\033[1mHow many pipe-task minutes\033[0m should each consumer "
    "organization get for free "
    "before per-minute charges begin?\n"
    "Example: 30 means the first 30 completed pipe-task minutes are free for "
    "that consumer "
    "organization.\n"
    "\033[1mFree trial minutes per consumer organization [0]\033[0m (? for "
    "help): ";
const std::string kAttestIntro = "\n\033[1mBefore publishing a paid agent:\033[0m\n";
// Despite the capital N, a blank answer does not count as no: the question is asked again until
// the reply is clear.
const std::string kAttestLaws =
    "  \033[1mI attest this agent complies with "
    "applicable laws.\033[0m (y/N, ? for help): ";
const std::string kAttestTerms = "  \033[1mI accept the platform terms.\033[0m (y/N, ? for help): ";

TEST(CollectPromotionInput, WholePaidDialogue) {
  // Dual-kind: 0 per task, Enter for the per-minute default, no trials, both
  // attestations.
  const Outcome run = Interactive(kDual, {}, "1\n2\n0\n\n\n\ny\nYES\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  // The zero task price passes because Enter took 0.10 per minute, which leaves one price above 0.
  // The two blank trial answers leave both allowances absent.
  EXPECT_EQ(*run.result, PaidResult("0.000000", "0.100000"));
  // Fixes the order of the dialogue: the task question precedes the minute question for both
  // prices and trials, and the attestations come last.
  EXPECT_EQ(run.out, kListing + kBilling + kTaskPrice + kMinutePrice + kTrialIntro + kTaskTrial +
                         kMinuteTrial + kAttestIntro + kAttestLaws + kAttestTerms);
}

TEST(CollectPromotionInput, ListingAndBillingAnswers) {
  struct Case {
    const char* answers;
    const char* listing;
    const char* billing;
  };
  // Answers are trimmed and matched without regard to case, as a number, a word or a beginning of
  // one. Both listing words start with "p": "P" alone selects public, while "pr" is enough for
  // private.
  const Case cases[] = {
      {"1\n1\n", "public", "free"},         {" P \nf\n", "public", "free"},
      {"PUBLIC\nFree\n", "public", "free"}, {"2\n1\n", "private", "free"},
      {"pr\nFREE\n", "private", "free"},    {"Private\n1\n", "private", "free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    const Outcome run = Interactive(kRequestOnly, {}, c.answers);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
    EXPECT_EQ(run.result->listing, c.listing);
    EXPECT_EQ(run.result->billing_mode, c.billing);
    EXPECT_EQ(run.out, kListing + kBilling);
  }
}

TEST(CollectPromotionInput, QuestionsRepeatAfterHelpAndWrongAnswers) {
  // For the listing, "?" shows help, "3" and the blank line are refused and "2" selects private.
  // For billing, "?" shows help, "p" is refused although it is valid for the listing, and "2"
  // selects paid. The remaining lines only complete the run: a price, no trial and two
  // attestations.
  const Outcome run = Interactive(kRequestOnly, {}, "?\n3\n\n2\n?\np\n2\n0.5\n\ny\ny\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(run.result->listing, "private");
  EXPECT_EQ(run.result->billing_mode, "paid");
  const std::string listing_help =
      "  Public: Anyone on Acme Grid can discover and send tasks to your "
      "agent.\n"
      "  Private: Only organizations you explicitly invite can see and use "
      "your agent.\n"
      "  You can change this later by re-publishing.\n";
  const std::string listing_retry =
      "  Choose 1 for Public Agent or 2 for Private Agent. Type ? for help.\n";
  const std::string billing_help =
      "  Free: No charge for consumers who use your agent.\n"
      "  Paid: You set a price per task or per minute and earn money when "
      "consumers use\n"
      "  your agent. Kestal Network takes a platform fee; you keep the rest. "
      "Paid agents\n"
      "  require accepting the platform terms.\n\n";
  const std::string billing_retry =
      "  Choose 1 for Free Agent or 2 for Paid Agent. Type ? for help.\n";
  // Cuts the transcript at the first price prompt, since only the two opening questions matter
  // here.
  EXPECT_EQ(run.out.substr(0, run.out.find(kTaskPrice)),
            kListing + listing_help + kListing + listing_retry + kListing + listing_retry +
                kListing + kBilling + billing_help + kBilling + billing_retry + kBilling);
}

TEST(CollectPromotionInput, EndOfInputAtAQuestionFails) {
  // The terms and the trial are left open on purpose, so a run with these flags asks for the trial
  // first and then for both attestations. That is why every script using them begins with a blank
  // line.
  const PromotionFlags paid_flags = With(PromotionFlags{}, [](auto& f) {
    f.listing = "public";
    f.billing_mode = "paid";
    f.price = "1";
  });
  struct Case {
    const char* name;
    PromotionFlags flags;
    const char* answers;
    const char* error;
  };
  // In "\n\nNo\n" the first blank declines the trial, the second is no clear reply to the
  // attestation and has it asked again, and "No" then cancels. Refusing either attestation gives
  // the same error, while running out of input gives a different one.
  const Case cases[] = {
      {"listing", {}, "", "no input received"},
      {"listing after a wrong answer", {}, "x\n", "no input received"},
      {"billing", {}, "1\n", "no input received"},
      {"first attestation", paid_flags, "\n", "no input received"},
      {"second attestation", paid_flags, "\ny\n", "no input received"},
      {"attestation refused", paid_flags, "\n\nNo\n",
       "Paid agents require both attestations. Publish canceled."},
      {"terms refused", paid_flags, "\ny\nn\n",
       "Paid agents require both attestations. Publish canceled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Interactive(kRequestOnly, c.flags, c.answers);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().what(), c.error);
  }
}

TEST(CollectPromotionInput, AttestationsAskUntilClear) {
  PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  flags.price_per_task = "2";
  // Supplying 0 counts as an answer, so the trial question is skipped and the transcript holds the
  // attestations alone.
  flags.free_tasks = 0;
  // The blank line and "maybe" each bring the retry text, "?" the help, and "y" moves on. The
  // second question then gets "?" and "Y". Each statement has its own help text.
  const Outcome run = Interactive(kRequestOnly, flags, "\nmaybe\n?\ny\n?\nY\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(*run.result, PaidResult("2.000000", std::nullopt));
  const std::string retry = "  Please answer y or n.\n";
  EXPECT_EQ(run.out, kAttestIntro + kAttestLaws + retry + kAttestLaws + retry + kAttestLaws +
                         "  Required for paid agents. You're confirming that "
                         "your agent doesn't violate\n"
                         "  laws in the jurisdictions where it operates (e.g. "
                         "data privacy, export "
                         "controls,\n"
                         "  content regulations).\n" +
                         kAttestLaws + kAttestTerms +
                         "  Required for paid agents. You're accepting the "
                         "Kestal Network terms for paid\n"
                         "  agent providers, including the platform fee "
                         "structure and payout terms.\n" +
                         kAttestTerms);
}

TEST(CollectPromotionInput, PricePromptChecksEachAnswer) {
  PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  // Accepting the terms by flag skips the attestations even when prompts are allowed, which leaves
  // only the price question in this transcript.
  flags.accept_terms = true;
  flags.free_tasks = 0;
  const Outcome run =
      Interactive(kRequestOnly, flags, "abc\n0.1234567\n?\n26\n-1\n0.00001\n$0.3\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(*run.result, PaidResult("0.300000", std::nullopt));
  // Follows the answers in order: text, seven decimals, help, above the maximum, negative, and
  // 0.00001, which is below the minimum of 0.0001. Each is followed by the same prompt until
  // "$0.3" is accepted and stored as 0.300000.
  EXPECT_EQ(run.out, kTaskPrice + "  Enter a valid USD amount, for example 0.25 or 12.00.\n" +
                         kTaskPrice + "  Price per task: max 6 fractional digits\n" + kTaskPrice +
                         "  The USD amount charged to the consumer for each completed request "
                         "task.\n"
                         "  Between $0.0001 and $25.00. Leave blank to use the default "
                         "($0.10).\n"
                         "  Enter 0 for no per-task charge (if you're using per-minute "
                         "pricing "
                         "instead).\n\n" +
                         kTaskPrice + "  Price per task must be 25.00 or less.\n" + kTaskPrice +
                         "  Price per task must be 0 or greater.\n" + kTaskPrice +
                         "  Price per task must be 0 or at least 0.0001.\n" + kTaskPrice);
}

TEST(CollectPromotionInput, DefaultPriceFollowsTheLimits) {
  struct Case {
    const char* name;
    const char* min;
    const char* max;
    const char* prompt_default;
    const char* stored;
  };
  // The suggested price is 0.10 moved into the permitted range. It is shown with surplus zeros
  // removed but at least two decimals kept, so a minimum of "0.250" suggests 0.25, and a maximum
  // of "0.0500" suggests 0.05. The stored value has six decimals in every case.
  const Case cases[] = {
      {"inside the bounds", "0.01", "1.00", "0.10", "0.100000"},
      {"raised to the minimum", "0.250", "1.00", "0.25", "0.250000"},
      {"lowered to the maximum", "0.01", "0.0500", "0.05", "0.050000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PricingLimits limits;
    limits.min_price_per_minute = c.min;
    limits.max_price_per_minute = c.max;
    PromotionFlags flags;
    flags.listing = "private";
    flags.billing_mode = "paid";
    flags.accept_terms = true;
    flags.free_minutes = 0;
    // Asks for help and then presses Enter, so one run checks the default in the prompt, in the
    // help and in the stored result.
    const Outcome run = Interactive(kPipeOnly, flags, "?\n\n", limits);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
    EXPECT_EQ(run.result->price_per_minute, c.stored);
    // The maximum is printed exactly as the platform sent it, "0.0500", while the suggested price
    // next to it is the shortened "0.05".
    const std::string prompt = std::string("\033[1mPrice per minute\033[0m in USD (up to ") +
                               c.max + ") [" + c.prompt_default + "] (? for help): ";
    EXPECT_EQ(run.out, prompt +
                           "  The USD amount charged to the consumer for each "
                           "minute of a pipe "
                           "(long-running)\n  task. Between $" +
                           c.min + " and $" + c.max + ". Leave blank to use the default ($" +
                           c.prompt_default +
                           ").\n  Enter 0 for no per-minute charge (if you're "
                           "using per-task pricing "
                           "instead).\n\n" +
                           prompt);
  }
}

TEST(CollectPromotionInput, BadPriceFlagFallsBackToThePrompt) {
  PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  flags.accept_terms = true;
  // Above the maximum of 25.00. Without prompts this would end the call with an error; here the
  // same message is printed and the price is asked for instead.
  flags.price_per_task = "30";
  // A valid flag is used silently, so one bad price does not cause the other to be asked for.
  flags.price_per_minute = "0.5";
  flags.free_tasks = 0;
  flags.free_minutes = 0;
  const Outcome run = Interactive(kDual, flags, "3\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(*run.result, PaidResult("3.000000", "0.500000"));
  EXPECT_EQ(run.out, "  Price per task must be 25.00 or less.\n" + kTaskPrice);
}

TEST(CollectPromotionInput, NoPositivePriceAsksAgainWithoutTheFlags) {
  PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  flags.accept_terms = true;
  // Valid as a single price, so it passes the range check and fails only the later rule that some
  // price must be above 0. The flag is then set aside, or the same zero would be read again on
  // every round.
  flags.price = "0";
  flags.free_units = 0;
  const std::string again =
      "  Paid agents need at least one price above 0. Please enter a price.\n";

  // The flag's 0 brings the first message, the typed 0 brings the second, and 0.75 ends the loop.
  const Outcome run = Interactive(kRequestOnly, flags, "0\n0.75\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(*run.result, PaidResult("0.750000", std::nullopt));
  EXPECT_EQ(run.out, again + kTaskPrice + again + kTaskPrice);

  // Input that ends while no price is above 0 stops instead of asking forever.
  const Outcome ended = Interactive(kRequestOnly, flags, "0\n");
  // End of input here must not be treated as a blank line. A blank would take the default of 0.10
  // and set a price that nobody entered.
  ASSERT_FALSE(ended.result.has_value());
  EXPECT_EQ(ended.result.error().what(),
            "no input received — paid agents need at least one price above 0; pass "
            "--price-per-task and/or --price-per-minute");
}

TEST(CollectPromotionInput, FreeTrialAnswers) {
  const std::string whole = "  Enter a whole number of 0 or greater.\n";
  struct Case {
    const char* name;
    Kinds kinds;
    const char* answers;
    std::optional<int64_t> tasks;
    std::optional<int64_t> minutes;
    std::string out;  // after the introduction
  };
  // "7.0" counts as a whole number, but "1e1" is refused although it equals 10, because exponents
  // are not accepted. 101 gets the message about the maximum and 100 passes. End of input means no
  // trial here, unlike at the listing, billing and attestation questions, where it is an error.
  const Case cases[] = {
      {"whole decimal accepted", kRequestOnly, "7.0\n", 7, std::nullopt, kTaskTrial},
      {"fraction, negative, text, too many and exponent are asked again", kRequestOnly,
       "7.5\n-2\nseven\n101\n1e1\n100\n", 100, std::nullopt,
       kTaskTrial + whole + kTaskTrial + whole + kTaskTrial + whole + kTaskTrial +
           "  Maximum is 100.\n" + kTaskTrial + whole + kTaskTrial},
      {"zero means none", kPipeOnly, "0\n", std::nullopt, std::nullopt, kMinuteTrial},
      {"end of input means none", kPipeOnly, "", std::nullopt, std::nullopt, kMinuteTrial},
      {"minute help names the maximum", kPipeOnly, "?\n30\n", std::nullopt, 30,
       kMinuteTrial +
           "  Number of pipe-task minutes each consumer organization gets for "
           "free before\n"
           "  per-minute charges begin. Between 1 and 30. Enter 0 or leave "
           "blank for no\n"
           "  free trial. Tracked per consumer organization, not per "
           "user.\n\n" +
           kMinuteTrial},
      {"task help, then blank", kRequestOnly, "?\n\n", std::nullopt, std::nullopt,
       kTaskTrial +
           "  Number of request tasks each consumer organization can run for "
           "free before\n"
           "  charges begin. Between 1 and 100. Enter 0 or leave blank for no "
           "free trial.\n"
           "  Tracked per consumer organization, not per user.\n\n" +
           kTaskTrial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromotionFlags flags;
    flags.listing = "public";
    flags.billing_mode = "paid";
    flags.accept_terms = true;
    // The generic price suits both single-kind agents in the table, and with the terms accepted
    // only the trial question remains to be asked.
    flags.price = "1";
    const Outcome run = Interactive(c.kinds, flags, c.answers);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
    EXPECT_EQ(run.result->free_tasks, c.tasks);
    EXPECT_EQ(run.result->free_minutes, c.minutes);
    EXPECT_EQ(run.result->tc_accepted_at, kAcceptedAt);
    // The introduction is expected once in front of the row's text, even for rows whose question
    // is repeated.
    EXPECT_EQ(run.out, kTrialIntro + c.out);
  }
}

TEST(CollectPromotionInput, TrialFlagsInATerminal) {
  PromotionFlags flags;
  flags.listing = "public";
  flags.billing_mode = "paid";
  flags.accept_terms = true;
  flags.price_per_task = "1";
  flags.price_per_minute = "0";

  // Given allowances are used without the introduction or a question.
  PromotionFlags given = flags;
  given.free_tasks = 4;
  given.free_minutes = 5;
  Outcome run = Interactive(kDual, given, "");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(*run.result, PaidResult("1.000000", "0.000000", 4, 5));
  // The empty transcript is the real check that nothing was asked, since end of input at a trial
  // question would not have failed the call.
  EXPECT_EQ(run.out, "");

  // A flag above the maximum is explained, then asked for.
  PromotionFlags too_many = flags;
  too_many.free_tasks = 500;
  // Zero settles the minutes, so only the refused task allowance is asked for.
  too_many.free_minutes = 0;
  run = Interactive(kDual, too_many, "12\n");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(run.result->free_tasks, 12);
  EXPECT_EQ(run.result->free_minutes, std::nullopt);
  // The question follows the error directly: a trial flag was given, so the introduction is left
  // out.
  EXPECT_EQ(run.out, "  Maximum is 100.\n" + kTaskTrial);

  // A disabled kind is neither introduced nor asked for.
  PromotionFlags none = flags;
  // Only the task maximum matters for a request-only agent. The 30 permitted minutes must not
  // bring up the introduction or a question.
  run = Interactive(kRequestOnly, none, "", Limits(0, 30));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().what();
  EXPECT_EQ(run.result->free_tasks, std::nullopt);
  EXPECT_EQ(run.out, "");
}

TEST(CollectPromotionInput, ReadsStandardInputWithoutAScanner) {
  // The text becomes the context's standard input. Both answers arrive on that one stream, so a
  // second buffering reader created for the billing question could find its line already consumed.
  TestContext t("2\n1\n");
  PromotionFlags flags;
  const auto got =
      CollectPromotionInput(t.ctx(), false, true, flags, nullptr, DefaultPricingLimits());
  ASSERT_TRUE(got.has_value()) << got.error().what();
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces. The members not listed stay empty, so this also
  // checks that a free agent gets no terms timestamp.
  EXPECT_EQ(*got, (PromotionInput{"private", "free"}));
  // Looks only for the end of the billing question; the exact wording of the dialogue is covered
  // by the tests that use Interactive.
  EXPECT_NE(t.out().find("Select billing [1/2] (? for help): "), std::string::npos);
}

}  // namespace
}  // namespace kestal::publish
