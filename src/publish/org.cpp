// Organization naming before a publish and the enterprise organization picker.
#include "publish/org.h"

#include <charconv>
#include <chrono>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "identity/api_keys.h"
#include "identity/profiles.h"
#include "platform/resolve.h"
#include "prompt/terminal.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/time.h"

namespace kestal::publish {
namespace {

// Settles which organization an agent is published for, in two independent flows. For naming,
// resolveOrgNameInput fetches the backend's view of the organization and gets a name from the flag
// or a prompt, and applyOrgNameUpdate later sends the rename, prompting again when the name is
// taken. For enterprise instances, applyEnterpriseOrgPicker lists the memberships, asks for one
// and swaps the caller's key for that organization's key, which resolveOrgPublishKey reuses or
// mints and records in the stored profile. Throughout the naming flow an empty name means "keep
// the current one".
constexpr std::chrono::seconds kRegistryTimeout{5};
// Sent with both requests built here; the tests compare the header literally, so the two change
// together.
constexpr std::string_view kProtocolVersion = "2026-05-01";

std::string Bearer(std::string_view key) { return "Bearer " + std::string(key); }

// A string field that may be absent or null; any other type makes the body unreadable.
bool ReadString(const nlohmann::json& doc, const char* key, std::string& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    // `out` keeps its previous value, which for a fresh PublishContext is the empty string.
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Prefers the backend's own "error" text, but only when it is a non-empty string. An object such
// as {"error":{"m":1}} or an HTML page falls through to the status, giving "HTTP 403" or "HTTP
// 502".
std::string parseOrgUpdateError(const support::HttpResponse& res) {
  const auto doc = support::ParseJson(res.body);
  if (doc && doc->is_object()) {
    const auto it = doc->find("error");
    if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
      return "failed to update organization name: " + it->get<std::string>();
    }
  }
  return "failed to update organization name: HTTP " + std::to_string(res.status);
}

void printOrgNameIntro(std::ostream& out) {
  out << "\n\033[1mOrganization name\033[0m\n\n"
      << "Your organization name is shown publicly alongside your agents.\n"
      << "Names must be globally unique.\n";
}

}  // namespace

std::optional<PublishContext> FetchPublishContext(support::HttpTransport& http,
                                                  std::string_view backend,
                                                  std::string_view api_key,
                                                  const support::CancelToken* cancel) {
  if (backend.empty() || api_key.empty()) {
    return std::nullopt;
  }
  support::HttpRequest req;
  req.url = std::string(backend) + "/api/v1/registry/publish-context";
  req.headers = {{"Authorization", Bearer(api_key)},
                 {"Kestal-Protocol-Version", std::string(kProtocolVersion)}};
  req.timeout = kRegistryTimeout;
  req.cancel = cancel;
  const auto res = http.Send(req);
  // Exactly 200 is required; even a 201 with a good body is discarded.
  if (!res || res->status != 200) {
    return std::nullopt;
  }
  const auto doc = support::ParseJson(res->body);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  PublishContext pc;
  // A wrongly typed field rejects the whole answer, so callers never see a half-filled context.
  if (!ReadString(*doc, "orgId", pc.org_id) || !ReadString(*doc, "orgName", pc.org_name)) {
    return std::nullopt;
  }
  // An absent or null count stays 0, which PromptOrgName treats as a first publish and may
  // therefore ask for a name.
  if (const auto it = doc->find("agentCount"); it != doc->end() && !it->is_null()) {
    // Both 1.5 and "2" are refused here rather than converted.
    if (!it->is_number_integer()) {
      return std::nullopt;
    }
    pc.agent_count = it->get<int64_t>();
  }
  return pc;
}

Expected<void> UpdateOrgName(support::HttpTransport& http, std::string_view backend,
                             std::string_view api_key, std::string_view org_id,
                             std::string_view name) {
  // Unlike FetchPublishContext, missing input is an error here. It carries no OrgNameTakenError,
  // so applyOrgNameUpdate turns it into a warning.
  if (backend.empty() || api_key.empty()) {
    return Fail("backend URL and API key required");
  }
  support::HttpRequest req;
  req.method = "PATCH";
  req.url = std::string(backend) + "/api/v1/orgs/" + std::string(org_id);
  req.headers = {{"Authorization", Bearer(api_key)},
                 {"Content-Type", "application/json"},
                 {"Kestal-Protocol-Version", std::string(kProtocolVersion)}};
  nlohmann::json body;
  body["name"] = std::string(name);
  req.body = support::WriteJson(body, support::JsonIndent::kCompact);
  req.timeout = kRegistryTimeout;
  // A transport failure returns from here with this text in front of the transport's own message.
  KESTAL_TRY_ASSIGN(const support::HttpResponse res, http.Send(req),
                    "failed to update organization name");
  // Tested before the general failure path because applyOrgNameUpdate recognises a taken name by
  // the detail's type, not by the message. The detail holds its own copy of the name, since `name`
  // is only a view.
  if (res.status == 409) {
    return Fail(Error::WithDetail("organization name " + support::Quote(name) + " is already taken",
                                  OrgNameTakenError{std::string(name)}));
  }
  // Any 2xx counts as renamed, including a 204 without a body; the answer is not read.
  if (res.status >= 200 && res.status < 300) {
    return {};
  }
  return Fail(parseOrgUpdateError(res));
}

std::string HelpOrgNameText(std::string_view product_name) {
  return "  Your organization name appears on " + std::string(product_name) +
         " alongside your agents.\n"
         "  It must be globally unique (like agent names). Leave blank to keep the current\n"
         "  name. You can change it later from the dashboard.";
}

Expected<std::string> readOrgName(Context& ctx, std::string_view current) {
  std::ostream& out = ctx.io.out;
  for (;;) {
    // The prompt doesn't end in a line feed, so it is flushed to be visible before the read
    // blocks.
    out << "\nOrganization name [" << current << "] (? for help): " << std::flush;
    std::string line;
    KESTAL_TRY_ASSIGN(const bool got, prompt::ReadInputLine(ctx, ctx.io.in, line), "");
    // End of input looks the same to callers as a blank answer, which also ends the retry loop in
    // applyOrgNameUpdate.
    if (!got) {
      return std::string();
    }
    const std::string_view answer = support::TrimSpace(line);
    if (answer == "?") {
      out << HelpOrgNameText(ctx.settings.product_name) << "\n";
      continue;
    }
    // `answer` points into `line`, which dies with this iteration, so a copy is returned.
    return std::string(answer);
  }
}

Expected<std::string> PromptOrgName(Context& ctx, const std::optional<PublishContext>& context,
                                    const std::optional<std::string>& flag_name,
                                    bool non_interactive) {
  // Checked before the flag: without a context there is no organization id to rename, so even an
  // explicit name is dropped.
  if (!context) {
    return std::string();
  }
  // A flag given with an empty value also ends here: it suppresses the prompt and keeps the
  // current name.
  if (flag_name) {
    return *flag_name;
  }
  if (context->agent_count <= 0 && !non_interactive) {
    printOrgNameIntro(ctx.io.out);
    return readOrgName(ctx, context->org_name);
  }
  return std::string();
}

Expected<OrgNameInput> resolveOrgNameInput(Context& ctx, std::string_view backend,
                                           std::string_view api_key, bool enterprise,
                                           bool interactive,
                                           const std::optional<std::string>& flag_value) {
  OrgNameInput input;
  if (enterprise) {
    return input;
  }
  // A failed fetch leaves the context empty, which also means no prompt, so publishing can go on
  // without naming.
  input.context = FetchPublishContext(ctx.http, backend, api_key);
  KESTAL_TRY_ASSIGN(input.name, PromptOrgName(ctx, input.context, flag_value, !interactive), "");
  // A name that came from the flag is never replaced by asking; if it is taken, that becomes the
  // error even in an interactive run.
  input.may_ask_again = interactive && !flag_value;
  return input;
}

Expected<void> applyOrgNameUpdate(Context& ctx, std::string_view backend, std::string_view api_key,
                                  const PublishContext& context, std::string name,
                                  bool may_ask_again) {
  // Each round sends one PATCH. The loop ends on success, on any failure other than a taken name,
  // on a taken name that may not be asked for again, or on an empty answer. The `name` passed in
  // is sent without an empty check, so a caller with nothing to rename should not call this.
  for (;;) {
    auto updated = UpdateOrgName(ctx.http, backend, api_key, context.org_id, name);
    if (updated) {
      return {};
    }
    // Transport errors and other refusals end in success after the warning, so a failed rename
    // doesn't stop the publish.
    if (updated.error().Find<OrgNameTakenError>() == nullptr) {
      ctx.io.err << "Warning: could not update organization name: " << updated.error().what()
                 << "\n";
      return {};
    }
    if (!may_ask_again) {
      return Fail(updated.error());
    }
    ctx.io.out << "\n  Name " << support::Quote(name)
               << " is already taken. Please choose a different name.\n";
    KESTAL_TRY_ASSIGN(name, readOrgName(ctx, context.org_name), "");
    if (name.empty()) {
      return {};
    }
  }
}

Expected<OrgChoice> promptOrgChoice(Context& ctx, const std::vector<OrgChoice>& orgs) {
  std::ostream& out = ctx.io.out;
  out << "\nWhich organization should own this agent?\n";
  for (size_t i = 0; i < orgs.size(); ++i) {
    out << "  [" << i + 1 << "] " << orgs[i].name << "\n";
  }
  out << "Select organization: " << std::flush;
  std::string line;
  KESTAL_TRY_ASSIGN(const bool got, prompt::ReadInputLine(ctx, ctx.io.in, line), "");
  if (!got) {
    return Fail("no input received");
  }
  // A leading whole number; whatever follows it is ignored.
  std::string_view digits = support::TrimSpace(line);
  // std::from_chars accepts a minus sign but not a plus, so one '+' is removed by hand and "+2"
  // selects the second entry.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  long long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "1 please" parses as 1 because parsing stops at the space, while "Beta" or a number too large
  // for `n` sets `ec`. The range check must come before the cast below: 0 would otherwise wrap
  // around to a huge index.
  if (ec != std::errc() || end == digits.data() || n < 1 ||
      n > static_cast<long long>(orgs.size())) {
    return Fail("invalid selection — expected 1.." + std::to_string(orgs.size()));
  }
  return orgs[static_cast<size_t>(n - 1)];
}

Expected<std::string> resolveOrgPublishKey(Context& ctx, std::string_view backend,
                                           std::string_view api_key, std::string_view profile_name,
                                           std::string_view org_id, std::string_view org_name) {
  namespace profiles = identity::profiles;
  // This snapshot only serves to look for a usable key; changes are made to the copy handed to the
  // Update callback.
  KESTAL_TRY_ASSIGN(const profiles::Contexts store, profiles::Load(ctx.dirs), "");
  const support::Time now = support::Time::FromTimePoint(ctx.clock.Now());
  std::optional<profiles::OrgKey> minted_key;
  std::string key;
  // A missing profile, or one without organization keys, simply leaves `key` empty and leads to
  // minting.
  if (const auto p = store.profiles.find(std::string(profile_name));
      p != store.profiles.end() && p->second.orgs) {
    const auto it = p->second.orgs->find(std::string(org_id));
    if (it != p->second.orgs->end() && !it->second.api_key.empty() && !it->second.IsExpired(now)) {
      key = it->second.api_key;
    }
  }
  if (key.empty()) {
    // The new key is requested with the key the run already has. A failure returns before the
    // store is touched.
    auto minted = identity::auth::CreateOrgAPIKey(ctx, backend, api_key, org_id);
    if (!minted) {
      return Fail(
          minted.error().Wrap("failed to create an API key for org " + std::string(org_name)));
    }
    // The key id and expiry are stored with the key, so later runs can reuse it until it expires.
    minted_key = profiles::OrgKey{std::string(org_name), minted->api_key, minted->key_id,
                                  identity::auth::ParseKeyExpiry(minted->expires_at)};
    key = minted->api_key;
  }
  // Applied to the store as it is under the lock: the mint above may take a while.
  KESTAL_TRY(profiles::Update(ctx.dirs,
                              [&](profiles::Contexts& c) -> Expected<bool> {
                                // Creates the profile if it is no longer there.
                                profiles::Profile& profile = c.profiles[std::string(profile_name)];
                                // A reused key is already stored, so in that case only the default
                                // organization changes.
                                if (minted_key) {
                                  if (!profile.orgs) {
                                    profile.orgs.emplace();
                                  }
                                  (*profile.orgs)[std::string(org_id)] = *minted_key;
                                }
                                profile.default_org_id = std::string(org_id);
                                return true;
                              }),
             "");
  return key;
}

Expected<void> applyEnterpriseOrgPicker(Context& ctx, std::string_view backend, bool enterprise,
                                        bool interactive, std::string_view api_key_flag,
                                        bool api_key_stdin, std::string& api_key) {
  // An explicit key, from the flag or standard input, has already decided the organization, so
  // nothing is asked or requested.
  if (!enterprise || !interactive || !api_key_flag.empty() || api_key_stdin) {
    return {};
  }
  KESTAL_TRY_ASSIGN(const auto active, identity::profiles::Active(ctx), "");
  // Both backend calls below append their own paths, so a trailing slash is removed once here.
  const std::string base = platform::trimURL(backend);
  KESTAL_TRY_ASSIGN(const auto memberships, identity::auth::ListOrgs(ctx, base, api_key), "");
  // With at most one membership there is nothing to choose, and the current key stays in use.
  if (memberships.size() <= 1) {
    return {};
  }
  std::vector<OrgChoice> orgs;
  orgs.reserve(memberships.size());
  for (const auto& m : memberships) {
    orgs.push_back({m.id, m.name});
  }
  // `api_key` is both an input and the target: the current key authorises the mint, and it is
  // overwritten only if everything succeeds. The key is recorded under the active profile's name.
  KESTAL_TRY_ASSIGN(const OrgChoice chosen, promptOrgChoice(ctx, orgs), "");
  KESTAL_TRY_ASSIGN(
      api_key, resolveOrgPublishKey(ctx, base, api_key, active.name, chosen.id, chosen.name), "");
  return {};
}

}  // namespace kestal::publish
