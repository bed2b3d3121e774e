// Promotion input: flags first, then prompts in a terminal, with prices as
// exact decimals.
#include "publish/promotion.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "platform/endpoints.h"
#include "support/decimal.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/terminal.h"
#include "support/time.h"

namespace kestal::publish {
namespace {

using support::Decimal;

// Turns promotion flags and terminal answers into a PromotionInput, and reads the platform's
// pricing limits over HTTP. CollectPromotionInput ties one line reader to a Terminal, and collect
// then runs the steps in order: flag conflicts, listing, billing mode and, for paid agents,
// prices, free trials and terms. A free agent leaves after the billing step. The questions share
// that one Terminal, so each continues reading where the previous one stopped. Limits come in as
// an argument, so a caller that wants the backend's bounds has to call FetchPricingLimits first.
constexpr auto kLimitsTimeout = std::chrono::seconds(5);
constexpr size_t kMaxLimitsDepth = 16;  // the document is flat; deeper is another shape
// Serves both as the most digits a price may have and as the number written out, so an accepted
// price loses nothing when formatted: 0.25 becomes 0.250000.
constexpr int kPriceFractionDigits = 6;
// Has to stay a valid decimal, because effectiveDefault dereferences the parsed value without a
// test.
constexpr std::string_view kDefaultPrice = "0.10";

constexpr std::string_view kNoInput = "no input received";
constexpr std::string_view kWholeNumber = "Enter a whole number of 0 or greater.";

// The closing sequence resets the terminal attributes; without it the text that follows would stay
// bold.
std::string Bold(std::string_view text) { return "\033[1m" + std::string(text) + "\033[0m"; }

std::string ToFixedPrice(const Decimal& d) { return d.Fixed(kPriceFractionDigits); }

/// The line-oriented terminal of one CollectPromotionInput call.
class Terminal {
 public:
  Terminal(std::ostream& out, prompt::LineReader& in) : out_(out), in_(in) {}

  std::ostream& out() { return out_; }

  /// Shows the prompt and reads a trimmed answer; nullopt at the end of input.
  Expected<std::optional<std::string>> Ask(std::string_view prompt) {
    out_ << prompt;
    // The prompt ends without a line feed, so it could sit in the buffer while the read below
    // waits for an answer.
    out_.flush();
    auto line = in_.ReadLine();
    if (!line) {
      // End of input is kept apart from a read error so that each question can decide: prices and
      // free trials take it as no value, while listing, billing and attestations fail.
      if (line.error().Is(support::EndOfInput())) {
        return std::nullopt;
      }
      return Fail(std::move(line.error()));
    }
    // Trimming turns a line of spaces into an empty answer, which the price question takes as its
    // default.
    return std::string(support::TrimSpace(*line));
  }

  // Lets collectPrices stop asking once the input has run out.
  [[nodiscard]] bool AtEnd() const { return in_.AtEnd(); }

 private:
  // Both members are references, so the stream and the reader have to outlive the Terminal.
  std::ostream& out_;
  prompt::LineReader& in_;
};

// An empty answer is neither yes nor no, so askAttestation repeats its question instead of
// assuming one.
bool IsYes(std::string_view answer) {
  const std::string a = support::ToLower(answer);
  return a == "y" || a == "yes";
}

bool IsNo(std::string_view answer) {
  const std::string a = support::ToLower(answer);
  return a == "n" || a == "no";
}

// ---- Prices ----

/// One kind of price with its bounds as the platform states them.
struct PriceKind {
  // Opens the error messages and, in bold, the prompt.
  std::string_view label;
  // The bounds are views into the strings of a PricingLimits, which has to outlive this object.
  // They stay text so that messages show them exactly as they were given.
  std::string_view min;
  std::string_view max;
  bool per_minute;
};

// Drops the parse error and returns just "no bound", so that callers can test and compare in one
// condition.
std::optional<Decimal> ParseLimit(std::string_view text) {
  auto d = Decimal::Parse(text);
  return d ? std::optional<Decimal>(*d) : std::nullopt;
}

/// Trimmed, one leading "$" removed, trimmed again, read as a decimal.
Expected<Decimal> normalizePriceInput(std::string_view text) {
  // An input of " $ 12.00 " is trimmed to "$ 12.00", loses the sign, and is trimmed again to
  // "12.00" before it is parsed.
  std::string_view s = support::TrimSpace(text);
  if (support::StartsWith(s, "$")) {
    s.remove_prefix(1);
  }
  auto d = Decimal::Parse(support::TrimSpace(s));
  if (!d) {
    return Fail("Enter a valid USD amount, for example 0.25 or 12.00.");
  }
  return *d;
}

/// The range and precision tests, in the order the messages are given. A bound
/// that is not a decimal (only possible for hand-made limits) is not enforced.
Expected<void> validatePriceRange(const PriceKind& kind, const Decimal& price) {
  if (price.Sign() < 0) {
    return Fail(std::string(kind.label) + " must be 0 or greater.");
  }
  // Too many digits are refused and not rounded: 0.1234567 has seven and fails. The fixed format
  // in checkPrice relies on this to keep the amount exact.
  if (price.FractionDigits() > kPriceFractionDigits) {
    return Fail(std::string(kind.label) + ": max " + std::to_string(kPriceFractionDigits) +
                " fractional digits");
  }
  if (const auto max = ParseLimit(kind.max); max && price > *max) {
    return Fail(std::string(kind.label) + " must be " + std::string(kind.max) + " or less.");
  }
  // Zero is exempt from the minimum, since it means no charge of this kind. With a minimum of
  // 0.05, the prices 0 and 0.05 pass and 0.01 fails.
  if (const auto min = ParseLimit(kind.min); min && price.Sign() > 0 && price < *min) {
    return Fail(std::string(kind.label) + " must be 0 or at least " + std::string(kind.min) + ".");
  }
  return {};
}

/// A price that passes every test, written with 6 fractional digits.
Expected<std::string> checkPrice(const PriceKind& kind, std::string_view text) {
  KESTAL_TRY_ASSIGN(const Decimal price, normalizePriceInput(text), "");
  KESTAL_TRY(validatePriceRange(kind, price), "");
  return ToFixedPrice(price);
}

// Takes raw flag text as well as finished prices. Absent or unreadable text gives false and no
// error.
bool IsPositivePrice(const std::optional<std::string>& text) {
  if (!text) {
    return false;
  }
  const auto d = normalizePriceInput(*text);
  return d && d->Sign() > 0;
}

/// "0.10", raised to the minimum or lowered to the maximum when the bounds
/// exclude it.
std::string effectiveDefault(const PriceKind& kind) {
  const Decimal def = *Decimal::Parse(kDefaultPrice);
  // With a minimum of 0.25 the offered default becomes 0.25, and with a maximum of 0.05 it becomes
  // 0.05. The minimum is tested first and wins if both exclude the default.
  if (const auto min = ParseLimit(kind.min); min && *min > def) {
    return min->Shortest();
  }
  if (const auto max = ParseLimit(kind.max); max && *max < def) {
    return max->Shortest();
  }
  return std::string(kDefaultPrice);
}

// The default is passed in and not worked out again, so the help shows the same amount as the
// prompt.
std::string PriceHelp(const PriceKind& kind, std::string_view def) {
  if (kind.per_minute) {
    return "  The USD amount charged to the consumer for each minute of a pipe "
           "(long-running)\n"
           "  task. Between $" +
           std::string(kind.min) + " and $" + std::string(kind.max) +
           ". Leave blank to use the default ($" + std::string(def) +
           ").\n"
           "  Enter 0 for no per-minute charge (if you're using per-task "
           "pricing instead).";
  }
  return "  The USD amount charged to the consumer for each completed request "
         "task.\n"
         "  Between $" +
         std::string(kind.min) + " and $" + std::string(kind.max) +
         ". Leave blank to use the default ($" + std::string(def) +
         ").\n"
         "  Enter 0 for no per-task charge (if you're using per-minute pricing "
         "instead).";
}

/// One price from its flag, else (in a terminal) from a prompt; nullopt means
/// no price of this kind.
Expected<std::optional<std::string>> resolvePrice(Terminal& term, bool interactive,
                                                  const PriceKind& kind,
                                                  const std::optional<std::string>& flag) {
  // A valid flag answers the question. A bad one ends a non-interactive run, while an interactive
  // run prints the reason and goes on to ask.
  if (flag) {
    auto price = checkPrice(kind, *flag);
    if (price) {
      return *price;
    }
    if (!interactive) {
      return Fail(std::move(price.error()));
    }
    term.out() << "  " << price.error().what() << "\n";
  }
  // Reached without a flag, since a bad flag has already returned above. No price is not yet an
  // error here, because the agent's other price may be positive.
  if (!interactive) {
    return std::nullopt;
  }
  const std::string def = effectiveDefault(kind);
  const std::string prompt = Bold(kind.label) + " in USD (up to " + std::string(kind.max) + ") [" +
                             def + "] (? for help): ";
  for (;;) {
    KESTAL_TRY_ASSIGN(const auto answer, term.Ask(prompt), "");
    // End of input gives no price and leaves the verdict to collectPrices.
    if (!answer) {
      return std::nullopt;
    }
    if (*answer == "?") {
      term.out() << PriceHelp(kind, def) << "\n\n";
      continue;
    }
    // A blank answer takes the default without going through checkPrice, because effectiveDefault
    // has already fitted it to the bounds. It is still written in the fixed form, so 0.10 is
    // returned as 0.100000.
    if (answer->empty()) {
      const auto d = Decimal::Parse(def);
      return d ? ToFixedPrice(*d) : def;
    }
    auto price = checkPrice(kind, *answer);
    if (price) {
      return *price;
    }
    term.out() << "  " << price.error().what() << "\n";
  }
}

// ---- Free trial allowances ----

struct TrialKind {
  // Holds the whole question, explanation included; resolveFreeUnits adds just the help hint.
  std::string prompt;
  int64_t max;
  // Picks the help text and has no effect on how the number is checked.
  bool minutes;
};

std::string TrialHelp(const TrialKind& kind) {
  if (kind.minutes) {
    return "  Number of pipe-task minutes each consumer organization gets for "
           "free before\n"
           "  per-minute charges begin. Between 1 and " +
           std::to_string(kind.max) +
           ". Enter 0 or leave blank for no\n"
           "  free trial. Tracked per consumer organization, not per user.";
  }
  return "  Number of request tasks each consumer organization can run for "
         "free before\n"
         "  charges begin. Between 1 and " +
         std::to_string(kind.max) +
         ". Enter 0 or leave blank for no free trial.\n"
         "  Tracked per consumer organization, not per user.";
}

/// A flag's allowance: nullopt for 0, the value up to the maximum.
Expected<std::optional<int64_t>> validateFreeUnits(int64_t value, int64_t max) {
  if (value < 0) {
    return Fail(std::string(kWholeNumber));
  }
  // Zero is a success without a value, which the caller can tell apart from an error.
  if (value == 0) {
    return std::nullopt;
  }
  if (value > max) {
    return Fail("Maximum is " + std::to_string(max) + ".");
  }
  return value;
}

Expected<std::optional<int64_t>> resolveFreeUnits(Terminal& term, bool interactive,
                                                  const TrialKind& kind,
                                                  std::optional<int64_t> flag) {
  if (flag) {
    auto units = validateFreeUnits(*flag, kind.max);
    if (units) {
      // The inner optional is returned as it is, so a flag of 0 settles the matter as no free
      // trial and no question follows.
      return *units;
    }
    if (!interactive) {
      return Fail(std::move(units.error()));
    }
    term.out() << "  " << units.error().what() << "\n";
  }
  if (!interactive) {
    return std::nullopt;
  }
  const std::string prompt = kind.prompt + " (? for help): ";
  // The maximum is held as a Decimal so that a typed number too large for 64 bits can be compared
  // before it is converted.
  const Decimal max = Decimal::FromInt(kind.max);
  for (;;) {
    KESTAL_TRY_ASSIGN(const auto answer, term.Ask(prompt), "");
    // A blank answer and the end of input both mean no free trial, so this question does not fail
    // when the input runs out.
    if (!answer || answer->empty()) {
      return std::nullopt;
    }
    if (*answer == "?") {
      term.out() << TrialHelp(kind) << "\n\n";
      continue;
    }
    const auto value = Decimal::Parse(*answer);
    // Refuses text that is no number, negative numbers and fractions such as 2.5 with one message,
    // then asks again.
    if (!value || value->Sign() < 0 || !value->IsInteger()) {
      term.out() << "  " << kWholeNumber << "\n";
      continue;
    }
    if (value->Sign() == 0) {
      return std::nullopt;
    }
    // Has to stay ahead of the conversion below, which relies on the value being no larger than
    // kind.max.
    if (*value > max) {
      term.out() << "  Maximum is " + std::to_string(kind.max) + ".\n";
      continue;
    }
    return value->ToInt64();  // fits: at most the 64-bit maximum
  }
}

void printFreeTrialAllowanceIntro(std::ostream& out) {
  out << "\n"
      << Bold("Optional free trial allowance") << "\n\n"
      << "You can let each consumer organization try this paid agent before "
         "charges begin.\n"
      << "Leave blank for 0. Trial usage is tracked per consumer organization, "
         "not per user.\n";
}

// ---- Questions ----

Expected<std::string> promptListingSelection(Terminal& term, std::string_view product_name) {
  // Returns the same two words that --listing accepts, whatever short form was typed. There is no
  // default, so the end of input is an error and an empty line repeats the question.
  for (;;) {
    term.out() << "\nWho should be able to discover and use this agent?\n"
               << "  1. " << Bold("Public Agent") << "   Visible and usable by everyone on "
               << product_name << ".\n"
               << "  2. " << Bold("Private Agent")
               << "  Visible and usable only by organizations you invite.\n";
    KESTAL_TRY_ASSIGN(const auto answer, term.Ask("Select visibility [1/2] (? for help): "), "");
    if (!answer) {
      return Fail(std::string(kNoInput));
    }
    const std::string a = support::ToLower(*answer);
    // Both words begin with p, and the single letter is taken as public; private needs at least
    // "pr".
    if (a == "1" || a == "p" || a == "public") {
      return std::string("public");
    }
    if (a == "2" || a == "pr" || a == "private") {
      return std::string("private");
    }
    if (a == "?") {
      term.out() << "  Public: Anyone on " << product_name
                 << " can discover and send tasks to your agent.\n"
                 << "  Private: Only organizations you explicitly invite can "
                    "see and use your "
                    "agent.\n"
                 << "  You can change this later by re-publishing.\n";
    } else {
      term.out() << "  Choose 1 for Public Agent or 2 for Private Agent. Type "
                    "? for help.\n";
    }
  }
}

Expected<std::string> promptBillingMode(Terminal& term) {
  for (;;) {
    term.out() << "\nHow should usage be priced?\n\n"
               << "  1. " << Bold("Free Agent") << "  No charge for any allowed consumer.\n"
               << "  2. " << Bold("Paid Agent")
               << "  Set usage prices and accept the paid-agent terms.\n\n";
    KESTAL_TRY_ASSIGN(const auto answer, term.Ask("Select billing [1/2] (? for help): "), "");
    if (!answer) {
      return Fail(std::string(kNoInput));
    }
    const std::string a = support::ToLower(*answer);
    if (a == "1" || a == "f" || a == "free") {
      return std::string("free");
    }
    // Paid has no one-letter form: a lone "p" gets the hint below and the question comes again.
    if (a == "2" || a == "paid") {
      return std::string("paid");
    }
    if (a == "?") {
      term.out() << "  Free: No charge for consumers who use your agent.\n"
                 << "  Paid: You set a price per task or per minute and earn "
                    "money when "
                    "consumers use\n"
                 << "  your agent. Kestal Network takes a platform fee; you "
                    "keep the rest. Paid "
                    "agents\n"
                 << "  require accepting the platform terms.\n\n";
    } else {
      term.out() << "  Choose 1 for Free Agent or 2 for Paid Agent. Type ? for "
                    "help.\n";
    }
  }
}

// Succeeds on a clear yes alone. A no or the end of input ends the whole promotion flow, while
// other answers repeat the question.
Expected<void> askAttestation(Terminal& term, std::string_view statement, std::string_view help) {
  const std::string prompt = "  " + Bold(statement) + " (y/N, ? for help): ";
  for (;;) {
    KESTAL_TRY_ASSIGN(const auto answer, term.Ask(prompt), "");
    if (!answer) {
      return Fail(std::string(kNoInput));
    }
    if (*answer == "?") {
      term.out() << help << "\n";
    } else if (IsYes(*answer)) {
      return {};
    } else if (IsNo(*answer)) {
      return Fail("Paid agents require both attestations. Publish canceled.");
    } else {
      term.out() << "  Please answer y or n.\n";
    }
  }
}

Expected<void> promptAttestations(Terminal& term) {
  term.out() << "\n" << Bold("Before publishing a paid agent:") << "\n";
  // A refusal here returns at once, so the second statement is not shown.
  KESTAL_TRY(askAttestation(term, "I attest this agent complies with applicable laws.",
                            "  Required for paid agents. You're confirming that your "
                            "agent doesn't violate\n"
                            "  laws in the jurisdictions where it operates (e.g. data "
                            "privacy, export "
                            "controls,\n"
                            "  content regulations)."),
             "");
  KESTAL_TRY(askAttestation(term, "I accept the platform terms.",
                            "  Required for paid agents. You're accepting the "
                            "Kestal Network terms for paid\n"
                            "  agent providers, including the platform fee "
                            "structure and payout terms."),
             "");
  return {};
}

// ---- The whole flow ----

Expected<void> checkFlagCombinations(bool handles_pipe, bool handles_request,
                                     const PromotionFlags& flags) {
  // With both kinds, one --price or --free-units value could not say which charge or allowance it
  // belongs to. Refusing it here lets collectPrices and collectFreeTrials use the general flag
  // without asking which kind was meant.
  if (handles_pipe && handles_request) {
    if (flags.price) {
      return Fail(
          "agent has both request and pipe taskKinds - use "
          "--price-per-task and "
          "--price-per-minute instead of --price");
    }
    if (flags.free_units) {
      return Fail(
          "agent has both request and pipe taskKinds - use "
          "--free-tasks and --free-minutes "
          "instead of --free-units");
    }
  }
  // The general and the specific flag may not meet, so FirstOf further down never has to drop one
  // silently. Presence is what counts here: --price 0 together with --price-per-task 0 is refused
  // too.
  if (flags.price && flags.price_per_task) {
    return Fail("--price and --price-per-task are mutually exclusive");
  }
  if (flags.price && flags.price_per_minute) {
    return Fail("--price and --price-per-minute are mutually exclusive");
  }
  if (flags.free_units && flags.free_tasks) {
    return Fail("--free-units and --free-tasks are mutually exclusive");
  }
  if (flags.free_units && flags.free_minutes) {
    return Fail("--free-units and --free-minutes are mutually exclusive");
  }
  return {};
}

// An explicit 0 is not positive, so it passes even where the platform has switched free trials
// off.
bool Positive(const std::optional<int64_t>& v) { return v && *v > 0; }

bool HasPositivePrice(const std::optional<std::string>& task,
                      const std::optional<std::string>& minute) {
  return IsPositivePrice(task) || IsPositivePrice(minute);
}

template <typename T>
std::optional<T> FirstOf(const std::optional<T>& a, const std::optional<T>& b) {
  // Presence decides and not the amount: a holding "0" still wins over b holding "0.25".
  return a ? a : b;
}

// --listing, else the listing question (interactive runs only).
Expected<std::string> resolveListing(Context& ctx, Terminal& term, bool interactive,
                                     const PromotionFlags& flags) {
  if (flags.listing) {
    // The flag has to match exactly, so "Public" is refused here although the question accepts any
    // letter case.
    if (*flags.listing != "public" && *flags.listing != "private") {
      return Fail(R"(--listing must be "public" or "private", got )" +
                  support::Quote(*flags.listing));
    }
    return *flags.listing;
  }
  if (!interactive) {
    return Fail("Missing --listing. Pass --listing public or --listing private.");
  }
  return promptListingSelection(term, ctx.settings.product_name);
}

// --billing-mode, else the billing question (interactive runs only).
Expected<std::string> resolveBillingMode(Terminal& term, bool interactive,
                                         const PromotionFlags& flags) {
  if (flags.billing_mode) {
    if (*flags.billing_mode != "free" && *flags.billing_mode != "paid") {
      return Fail(R"(--billing-mode must be "free" or "paid", got )" +
                  support::Quote(*flags.billing_mode));
    }
    return *flags.billing_mode;
  }
  if (!interactive) {
    return Fail(
        "Missing --billing-mode. Pass --billing-mode free or "
        "--billing-mode paid.");
  }
  return promptBillingMode(term);
}

// A free agent may carry zero prices only.
Expected<void> checkFreeHasNoPrices(const PromotionFlags& flags) {
  // Prices of 0 pass, and so does --price 0.00. Free trial flags are not looked at.
  if (IsPositivePrice(flags.price) || IsPositivePrice(flags.price_per_task) ||
      IsPositivePrice(flags.price_per_minute)) {
    return Fail(
        "Free agents cannot include positive prices. Use "
        "--billing-mode paid or remove the "
        "price flags.");
  }
  return {};
}

// The prices of a paid agent: the flags on the first pass, then questions until one
// price is above 0.
Expected<void> collectPrices(Terminal& term, bool interactive, bool handles_pipe,
                             bool handles_request, const PromotionFlags& flags,
                             const PricingLimits& limits, PromotionInput& result) {
  // The views in these two objects point into limits, which the caller keeps alive for the whole
  // call.
  const PriceKind per_task{"Price per task", limits.min_price_per_task, limits.max_price_per_task,
                           false};
  const PriceKind per_minute{"Price per minute", limits.min_price_per_minute,
                             limits.max_price_per_minute, true};
  // Flags count on the first pass alone. If they were used again, a flag of 0 would be returned
  // each time without a question, and an interactive run could never reach a positive price.
  for (bool first_pass = true;; first_pass = false) {
    // Clears what the previous pass stored, so that a price given then cannot survive a later pass
    // that yields none.
    result.price_per_task.reset();
    result.price_per_minute.reset();
    if (handles_request) {
      // The specific flag comes first and the general one fills in: for an agent that handles
      // requests alone, --price 0.25 becomes its price per task.
      const auto flag = first_pass ? FirstOf(flags.price_per_task, flags.price) : std::nullopt;
      KESTAL_TRY_ASSIGN(result.price_per_task, resolvePrice(term, interactive, per_task, flag), "");
    }
    if (handles_pipe) {
      const auto flag = first_pass ? FirstOf(flags.price_per_minute, flags.price) : std::nullopt;
      KESTAL_TRY_ASSIGN(result.price_per_minute, resolvePrice(term, interactive, per_minute, flag),
                        "");
    }
    // One positive price is enough. A task price of 0.000000 with a minute price of 0.100000 is
    // accepted, while two zeros lead to another pass.
    if (HasPositivePrice(result.price_per_task, result.price_per_minute)) {
      break;
    }
    if (!interactive) {
      return Fail(
          "Paid agents need at least one price above 0. Use "
          "--price-per-task and/or "
          "--price-per-minute.");
    }
    if (term.AtEnd()) {  // another pass could never get an answer
      return Fail(
          "no input received — paid agents need at least one price "
          "above 0; pass "
          "--price-per-task and/or --price-per-minute");
    }
    term.out() << "  Paid agents need at least one price above 0. Please enter "
                  "a price.\n";
  }
  return {};
}

// The free trial allowances the platform offers for the agent's task kinds.
Expected<void> collectFreeTrials(Terminal& term, bool interactive, bool handles_pipe,
                                 bool handles_request, const PromotionFlags& flags,
                                 const PricingLimits& limits, PromotionInput& result) {
  // A trial is offered when the agent handles the kind and the platform's maximum is above 0. A
  // kind that is not offered is not asked about, and its result field is left alone.
  const bool offer_tasks = handles_request && limits.max_free_tasks_allowed > 0;
  const bool offer_minutes = handles_pipe && limits.max_free_minutes_allowed > 0;
  // Fails early, because a positive flag would otherwise be ignored without a word when the offer
  // is skipped below.
  if (handles_request && !offer_tasks &&
      (Positive(flags.free_tasks) || Positive(flags.free_units))) {
    return Fail("Free tasks are disabled by the platform (maximum is 0).");
  }
  if (handles_pipe && !offer_minutes &&
      (Positive(flags.free_minutes) || Positive(flags.free_units))) {
    return Fail("Free minutes are disabled by the platform (maximum is 0).");
  }
  const bool tasks_unset = handles_request && !flags.free_units && !flags.free_tasks;
  const bool minutes_unset = handles_pipe && !flags.free_units && !flags.free_minutes;
  // The heading introduces questions, so it is left out when flags have been given for each kind
  // the agent handles.
  if ((offer_tasks || offer_minutes) && interactive && (tasks_unset || minutes_unset)) {
    printFreeTrialAllowanceIntro(term.out());
  }
  if (offer_tasks) {
    const TrialKind kind{Bold("How many task runs") +
                             " should each consumer organization get for free before per-task "
                             "charges begin?\n"
                             "Example: 5 means the first 5 completed request tasks are free for "
                             "that consumer "
                             "organization.\n" +
                             Bold("Free trial task runs per consumer organization [0]"),
                         limits.max_free_tasks_allowed, false};
    // The specific flag wins over --free-units, which checkFlagCombinations has kept from being
    // given along with it.
    KESTAL_TRY_ASSIGN(
        result.free_tasks,
        resolveFreeUnits(term, interactive, kind, FirstOf(flags.free_tasks, flags.free_units)), "");
  }
  if (offer_minutes) {
    const TrialKind kind{Bold("How many pipe-task minutes") +
                             " should each consumer organization get for free before per-minute "
                             "charges "
                             "begin?\n"
                             "Example: 30 means the first 30 completed pipe-task minutes are "
                             "free for that "
                             "consumer organization.\n" +
                             Bold("Free trial minutes per consumer organization [0]"),
                         limits.max_free_minutes_allowed, true};
    KESTAL_TRY_ASSIGN(
        result.free_minutes,
        resolveFreeUnits(term, interactive, kind, FirstOf(flags.free_minutes, flags.free_units)),
        "");
  }

  return {};
}

// --accept-terms, else both attestations (interactive runs only).
Expected<void> acceptTerms(Terminal& term, bool interactive, const PromotionFlags& flags) {
  // The one flag stands for both attestations. A run without questions has to pass it, as nobody
  // is there to answer.
  if (!flags.accept_terms) {
    if (!interactive) {
      return Fail(
          "Paid agents require --accept-terms to accept platform terms "
          "non-interactively.");
    }
    KESTAL_TRY(promptAttestations(term), "");
  }
  return {};
}

Expected<PromotionInput> collect(Context& ctx, Terminal& term, bool handles_pipe,
                                 bool handles_request, const PromotionFlags& flags,
                                 const PricingLimits& limits) {
  // Depends on the flag alone; whether the input is a real terminal is not tested, so piped lines
  // are read as answers.
  const bool interactive = !flags.non_interactive;
  // Runs before the first question, so nobody answers prompts only to fail on conflicting flags.
  KESTAL_TRY(checkFlagCombinations(handles_pipe, handles_request, flags), "");
  PromotionInput result;
  KESTAL_TRY_ASSIGN(result.listing, resolveListing(ctx, term, interactive, flags), "");
  KESTAL_TRY_ASSIGN(result.billing_mode, resolveBillingMode(term, interactive, flags), "");
  // Leaves before prices, trials and terms, so a free agent's result carries neither amounts nor
  // an acceptance time.
  if (result.billing_mode == "free") {
    KESTAL_TRY(checkFreeHasNoPrices(flags), "");
    return result;
  }
  KESTAL_TRY(collectPrices(term, interactive, handles_pipe, handles_request, flags, limits, result),
             "");
  KESTAL_TRY(
      collectFreeTrials(term, interactive, handles_pipe, handles_request, flags, limits, result),
      "");
  // Comes last of the paid steps, so the terms are accepted after prices and trials are settled.
  KESTAL_TRY(acceptTerms(term, interactive, flags), "");
  // Taken from the context's clock once the terms have been accepted; a refusal has already
  // returned above.
  result.tc_accepted_at = support::FormatTimeUtc(support::Time::FromTimePoint(ctx.clock.Now()));
  return result;
}

// ---- Pricing limits document ----

/// Applies one optional decimal-text field; false when the document has another
/// shape.
bool ApplyPriceField(const nlohmann::json& doc, const char* key, std::string& field) {
  const auto it = doc.find(key);
  // Absent, null and empty text all keep the value already in the field and count as success.
  if (it == doc.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) {
    return true;
  }
  // The text is parsed before it is stored, so a bound from the backend is a readable decimal and
  // validatePriceRange will enforce it. The original text is kept, not the parsed value.
  if (!Decimal::Parse(text)) {
    return false;
  }
  field = text;
  return true;
}

/// Applies one optional integer field (null keeps the default, 0 replaces it).
bool ApplyIntField(const nlohmann::json& doc, const char* key, int64_t& field) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    return true;
  }
  // The JSON library stores non-negative integers as unsigned. A value above INT64_MAX is refused
  // here, because the cast would turn it into a wrong number.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    field = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // Unsigned values were dealt with above, so what passes is a negative integer. Numbers with a
  // fraction part, 5.0 included, are refused.
  if (!it->is_number_integer()) {
    return false;
  }
  // A negative maximum is stored as it is and works like 0, since collectFreeTrials offers a trial
  // only above 0.
  field = it->get<int64_t>();
  return true;
}

}  // namespace

PricingLimits DefaultPricingLimits() { return PricingLimits{}; }

// Has no error result: a failed request, a status other than 200 or an unexpected document all
// give the defaults. The caller cannot tell these apart from limits the backend really sent.
PricingLimits FetchPricingLimits(support::HttpTransport& http, std::string_view backend_url) {
  const PricingLimits defaults = DefaultPricingLimits();
  std::string_view base = backend_url;
  // Removes every trailing slash, so a base ending in "//" gives the same request URL as one
  // without. A URL made of slashes alone ends up empty and gives the defaults.
  while (support::EndsWith(base, "/")) {
    base.remove_suffix(1);
  }
  if (base.empty()) {
    return defaults;
  }
  support::HttpRequest request;
  request.method = "GET";
  request.url = std::string(base) + std::string(platform::kPricingLimitsPath);
  request.timeout = kLimitsTimeout;
  const auto response = http.Send(request);
  if (!response || response->status != 200) {
    return defaults;
  }
  const auto doc = support::ParseJsonLimited(response->body, kMaxLimitsDepth);
  if (!doc || !doc->is_object()) {
    return defaults;
  }
  // Works on a copy, so that fields applied before a bad one can be thrown away together.
  PricingLimits limits = defaults;
  // The first field of the wrong shape stops the chain and all limits go back to the defaults. If
  // minPricePerTask is fine but maxPricePerTask is a number instead of text, the new minimum is
  // dropped as well, so bounds from two sources are never mixed.
  const bool ok = ApplyPriceField(*doc, "minPricePerTask", limits.min_price_per_task) &&
                  ApplyPriceField(*doc, "minPricePerMinute", limits.min_price_per_minute) &&
                  ApplyPriceField(*doc, "maxPricePerTask", limits.max_price_per_task) &&
                  ApplyPriceField(*doc, "maxPricePerMinute", limits.max_price_per_minute) &&
                  ApplyIntField(*doc, "maxFreeTasksAllowed", limits.max_free_tasks_allowed) &&
                  ApplyIntField(*doc, "maxFreeMinutesAllowed", limits.max_free_minutes_allowed);
  return ok ? limits : defaults;
}

Expected<PromotionInput> CollectPromotionInput(Context& ctx, bool handles_pipe,
                                               bool handles_request, const PromotionFlags& flags,
                                               prompt::LineReader* scanner,
                                               const PricingLimits& limits) {
  // Declared before term, which keeps a reference to it when no scanner is given. A caller that
  // has already read from the input should pass its own reader, so that the answers continue from
  // there.
  prompt::LineReader stdin_reader(ctx);
  Terminal term(ctx.io.out, scanner != nullptr ? *scanner : stdin_reader);
  return collect(ctx, term, handles_pipe, handles_request, flags, limits);
}

}  // namespace kestal::publish
