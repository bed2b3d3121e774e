// kestal whoami: show the active profile and its key.
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "identity/profiles.h"
#include "support/json.h"

namespace kestal::cli {
namespace {

namespace profiles = identity::profiles;

// Looks up the active profile and the key of its default organisation, works out the time left on
// that key, and prints both as JSON or as labelled text. A missing profile and a missing key end
// in the same error. All time figures come from one reading of the clock, so the expired mark and
// the remaining time refer to the same moment.
constexpr int64_t kNanosPerHour = 3'600'000'000'000;

// Whatever stops us from naming an identity reads the same to the user.
Error NotLoggedIn() { return Error("not logged in — run 'kestal login' first"); }

}  // namespace

Expected<void> RunWhoami(const WhoamiOptions& opts, Context& ctx) {
  auto active = profiles::Active(ctx);
  if (!active) {
    return Fail(NotLoggedIn());
  }
  const auto key = active->profile.DefaultOrgKey();
  if (!key) {
    return Fail(NotLoggedIn());
  }
  const support::Time now = support::Time::FromTimePoint(ctx.clock.Now());
  // A zero expiry time means the key does not expire. The hours and days below are computed even
  // then, but are not printed.
  const bool has_expiry = !key->expires_at.IsZero();
  // Integer division drops the remainder: 47 hours 59 minutes left gives 47 hours and then 1 day.
  const int64_t hours = support::NanosBetween(now, key->expires_at) / kNanosPerHour;
  const int64_t days = hours / 24;
  const bool expired = key->IsExpired(now);

  if (opts.json) {
    // The JSON form carries key_id even when it is empty, while the text form leaves its line out.
    nlohmann::json out = {{"profile", active->name},
                          {"org_name", key->org_name},
                          {"org_id", active->profile.default_org_id},
                          {"key_id", key->key_id}};
    // Without an expiry the three fields are absent, not null, so a reader of the JSON must test
    // for them.
    if (has_expiry) {
      out["expires_at"] = support::FormatTimeUtc(key->expires_at);
      out["days_remaining"] = days;
      out["expired"] = expired;
    }
    ctx.io.out << support::WriteJson(out) << "\n";
    return {};
  }
  ctx.io.out << "  Profile:  " << active->name << "\n"
             << "  Org:      " << key->org_name << "\n"
             << "  Org ID:   " << active->profile.default_org_id << "\n";
  if (!key->key_id.empty()) {
    ctx.io.out << "  Key ID:   " << key->key_id << "\n";
  }
  if (!has_expiry) {
    ctx.io.out << "  Expires:  never\n";
    return {};
  }
  ctx.io.out << "  Expires:  " << support::FormatTimeUtc(key->expires_at);
  // Tested before the remaining time, so an expired key does not show a count.
  if (expired) {
    ctx.io.out << " (expired)\n";
  } else if (days >= 1) {
    ctx.io.out << " (" << days << "d remaining)\n";
  } else {
    // Less than a day is left: 5 hours 30 minutes prints as "5h", and the last hour as "0h".
    ctx.io.out << " (" << hours << "h remaining)\n";
  }
  return {};
}

void RegisterWhoami(CommandTree& tree, RunFn<WhoamiOptions> run) {
  tree.Add<WhoamiOptions>(nullptr,
                          {"whoami", "Display the current authenticated identity", "", AnyArgs()},
                          std::move(run))
      .Flag(&WhoamiOptions::json, "json", "", "Output structured JSON");
}

}  // namespace kestal::cli
