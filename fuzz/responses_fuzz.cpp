// libFuzzer target: every platform and partner answer the CLI reads. The first byte picks
// the reader, the second the HTTP status (with its top bit, the body starts with header
// lines up to an empty line); the rest is the body. Each reader is called the way its
// command calls it; errors must say something, and documented guarantees must hold.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/fetch.h"
#include "deploy/cloudflare.h"
#include "deploy/netlify.h"
#include "deploy/vercel.h"
#include "harness.h"
#include "identity/api_keys.h"
#include "identity/browser_flow.h"
#include "invite/invite.h"
#include "platform/api_client.h"
#include "platform/remote_config.h"
#include "publish/banner.h"
#include "publish/org.h"
#include "publish/promotion.h"
#include "publish/suggest.h"
#include "selfupdate/npm.h"
#include "support/strings.h"

namespace {

namespace fs = std::filesystem;
using kestal::Context;
using kestal::Expected;
using kestal::fuzz::Require;

constexpr std::string_view kBackend = "https://backend.example";
constexpr std::string_view kPartner = "https://partner.example";
// Every poll of one input gets the same canned answer, so waiting longer could not change the
// outcome. Values of a few milliseconds keep a single input from slowing the whole run.
const kestal::deploy::PollTiming kQuickPoll{std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(3)};

// Success passes without a check, because a fuzzed body may well be a valid answer; a failure must
// carry some text. The reader's name goes in as the message, so a failed check tells which of the
// many calls was silent.
template <typename T>
void RequireSays(const Expected<T>& result, std::string_view what) {
  if (!result) {
    Require(!result.error().what().empty(), what, "empty error text");
  }
}

// Of the codes in kStatuses, 200, 201 and 204 count as success. 301 does not, so a redirect handed
// to a reader is held to the same rules as a 4xx or 5xx.
bool IsSuccess(int status) { return status >= 200 && status < 300; }

// All the calls here share one client and receive the same answer, so a body shaped for one of
// them also tests how the others refuse it. The status is passed in because a non-2xx answer must
// fail whatever its body holds.
void PlatformClient(Context& ctx, int status) {
  const auto client = kestal::platform::NewClient(ctx.http, kBackend, "sk_fuzz");
  nlohmann::json doc;
  const auto done = client.DoJSON("GET", "/api/v1/x", nullptr, &doc);
  RequireSays(done, "platform client");
  if (!IsSuccess(status)) {
    Require(!done.has_value(), "a non-2xx answer is an error");
    // Reading done.error() relies on the check above, which rules out a held value. Find can come
    // back null when the chain holds no APIError, so the pointer is tested before its fields.
    const auto* api = done.error().Find<kestal::platform::APIError>();
    Require(api != nullptr && api->status_code == status && !api->message.empty(),
            "a non-2xx answer carries its status and a message", done.error().what());
  }
  RequireSays(kestal::card::Fetch(nullptr, &client, "fuzz_agent"), "registry card");
  const auto suggestions = kestal::publish::Agents(nullptr, &client, "fu");
  RequireSays(suggestions, "agent suggestions");
  if (suggestions) {
    for (const auto& s : *suggestions) {
      Require(!s.agent_name.empty(), "suggestions without a name are dropped");
    }
  }
}

// One body is read along two routes, first as the fetched document and then as the file on disk.
// Both must refuse with a reason or yield a backend address.
void RemoteConfig(Context& ctx, std::string_view body) {
  // The answer of the configuration document, then the same text as the cached copy.
  ctx.origins.remote_config_override = "https://config.example/config.json";
  const auto fetched = kestal::platform::LoadRemoteConfig(ctx);
  RequireSays(fetched, "remote configuration");
  if (fetched) {
    Require(!fetched->api.base_url.empty(), "a remote configuration names its backend");
  }
  // The override has to go before the second load; while it is set, the load is for that address
  // and not for the cached copy.
  ctx.origins.remote_config_override.clear();
  const fs::path cache = kestal::platform::RemoteConfigCachePath(ctx);
  // An output stream does not create missing directories and would fail without a word, leaving
  // the second load with no file to read.
  fs::create_directories(cache.parent_path());
  // Truncating replaces whatever an earlier load may have stored. The stream is a temporary, so it
  // is flushed and closed at the end of this statement, before the next load reads the file.
  std::ofstream(cache, std::ios::binary | std::ios::trunc).write(body.data(), body.size());
  const auto cached = kestal::platform::LoadRemoteConfig(ctx);
  RequireSays(cached, "cached remote configuration");
  if (cached) {
    Require(!cached->api.base_url.empty(), "a cached configuration names its backend");
  }
  RequireSays(kestal::platform::FetchCliConfig(ctx, kBackend), "cli configuration");
}

// The parser gets the body directly, so it is exercised even when the status is an error such as
// 500. The second call takes the same body through HTTP, where the status counts too.
void Npm(Context& ctx, std::string_view body) {
  RequireSays(kestal::selfupdate::parseNpmPackageVersion(body), "npm version document");
  RequireSays(kestal::selfupdate::fetchLatestNpmVersion(ctx.http, "https://registry.example"),
              "npm latest version");
}

void Publish(Context& ctx, std::string_view body) {
  const std::string url = kestal::publish::agentURLFromResponse(body);
  // An empty address means none was found. Any other must be a fixed point of safeHTTPURL:
  // filtering it once more may not change it.
  Require(url.empty() || kestal::publish::safeHTTPURL(url) == url,
          "the published agent's address is a safe link", url);
  // The limits and the publish context are requested only to see that reading them does not crash;
  // their results are held to no rule here.
  const auto limits = kestal::publish::FetchPricingLimits(ctx.http, kBackend);
  (void)limits;
  (void)kestal::publish::FetchPublishContext(ctx.http, kBackend, "sk_fuzz");
  RequireSays(kestal::publish::UpdateOrgName(ctx.http, kBackend, "sk_fuzz", "org_1", "Fuzz"),
              "organization rename");
}

void Invite(Context& ctx, int status) {
  // The backend keeps a pointer to the context's HTTP client, so it must not outlive ctx.
  const kestal::invite::Backend backend{std::string(kBackend), "sk_fuzz", &ctx.http};
  const auto list = kestal::invite::ListInvitations(backend, "fuzz_agent");
  RequireSays(list, "invitation list");
  RequireSays(kestal::invite::ListGrants(backend, "fuzz_agent"), "grant list");
  RequireSays(kestal::invite::AcceptInvitation(backend, "tok"), "invitation accept");
  // The rule runs one way only: a 2xx answer may still fail because its body is malformed, and
  // that error may be worded differently.
  if (!IsSuccess(status)) {
    // The last argument is evaluated even when the check passes, and error() may be read only when
    // there is no value, hence the conditional.
    Require(!list.has_value() && list.error().what().starts_with("request failed"),
            "a failed invite request says \"request failed\"", list ? "" : list.error().what());
  }
}

void Identity(Context& ctx) {
  RequireSays(kestal::identity::auth::ListOrgs(ctx, kBackend, "tok"), "organization list");
  RequireSays(kestal::identity::auth::createApiKey(ctx, kBackend, "tok", "org_1", "fuzz"),
              "api key creation");
  RequireSays(
      kestal::identity::auth::ExchangeCode(ctx, "https://auth.example/token", "code", "verifier",
                                           "http://127.0.0.1:8787/callback", "client", "aud"),
      "token exchange");
}

// Each step gets fixed arguments instead of the result of the step before. A body that only the
// poll understands therefore still reaches the poll, though the account lookup refuses it. Netlify
// and Vercel are driven the same way.
void Cloudflare(Context& ctx) {
  const std::string base = std::string(kPartner) + "/client/v4";
  RequireSays(kestal::deploy::cfGetAccountIDAt(ctx, "tok", base), "cloudflare account");
  RequireSays(kestal::deploy::cfEnsureProjectAt(ctx, "tok", "acc", "proj", base),
              "cloudflare project");
  RequireSays(kestal::deploy::cfGetUploadTokenAt(ctx, "tok", "acc", "proj", base),
              "cloudflare upload token");
  RequireSays(kestal::deploy::cfCheckMissingAt(ctx, "jwt", {"00ff"}, base), "cloudflare missing");
  RequireSays(kestal::deploy::cfCreateDeploymentAt(ctx, "tok", "acc", "proj",
                                                   {{"/index.html", "00ff"}}, base),
              "cloudflare deployment");
  RequireSays(
      kestal::deploy::cfPollDeploymentAt(ctx, "tok", "acc", "proj", "dep", base, kQuickPoll),
      "cloudflare poll");
}

void Netlify(Context& ctx) {
  const std::string origin(kPartner);
  RequireSays(kestal::deploy::netlifyEnsureSiteAt(ctx, "tok", "site", origin), "netlify site");
  RequireSays(kestal::deploy::netlifyCreateDeployAt(ctx, "tok", "site_1", "zip", origin),
              "netlify deploy");
  RequireSays(kestal::deploy::netlifyPollDeployAt(ctx, "tok", "dep", origin, kQuickPoll),
              "netlify poll");
  RequireSays(kestal::deploy::netlifyGetSiteURLAt(ctx, "tok", "site_1", origin),
              "netlify site URL");
}

void Vercel(Context& ctx) {
  const std::string origin(kPartner);
  (void)kestal::deploy::vercelScope(ctx, "tok", origin);
  RequireSays(kestal::deploy::vercelEnsureProjectAt(ctx, "tok", "team", "proj", origin),
              "vercel project");
  RequireSays(kestal::deploy::vercelPollDeploymentAt(ctx, "tok", "team", "dep", origin, kQuickPoll),
              "vercel poll");
}

// The status byte indexes this table modulo its size, so adding or removing an entry changes which
// status the existing corpus inputs stand for.
constexpr std::array<int, 12> kStatuses = {200, 201, 204, 301, 400, 401,
                                           403, 404, 409, 429, 500, 503};

// With the top bit of the status byte, "Name: value" lines up to an empty line.
kestal::support::Headers TakeHeaders(std::string_view& body) {
  kestal::support::Headers headers;
  // Only two bare newlines in a row end the header block; "\r\n\r\n" does not match. Without such
  // an end there are no headers and the body stays whole.
  const size_t end = body.find("\n\n");
  if (end == std::string_view::npos) {
    return headers;
  }
  for (const auto& line : kestal::support::Split(body.substr(0, end), "\n")) {
    // The first colon splits the line, so "Link: a:b" gives the value "a:b". A line with no colon
    // is dropped.
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      headers.emplace_back(line.substr(0, colon),
                           std::string(kestal::support::TrimSpace(line.substr(colon + 1))));
    }
  }
  // The caller's view is shortened past the block and both newlines: for "X: 1\n\nrest", end is 4,
  // six characters go and "rest" remains.
  body.remove_prefix(end + 2);
  return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = kestal::fuzz::AsText(data, size);
  const uint8_t reader = kestal::fuzz::TakeByte(body);
  const uint8_t status_byte = kestal::fuzz::TakeByte(body);
  // Inputs run one after another in the same process, and RemoteConfig writes a cache file.
  // Clearing first keeps the result of an input independent of those before it.
  kestal::fuzz::ClearScratchDir();
  kestal::fuzz::FuzzContext fc;
  auto& response = fc.http().response;
  // The low seven bits pick the status and the top bit asks for headers. For example, 0x8d gives
  // 13, and 13 % 12 is 1, so the answer is a 201 with headers.
  response.status = kStatuses[(status_byte & 0x7f) % kStatuses.size()];
  response.status_text = std::to_string(response.status);
  if ((status_byte & 0x80) != 0) {
    // This must come before the body is copied into the response, since it cuts the header lines
    // off the view that is copied and also passed to some readers.
    response.headers = TakeHeaders(body);
  }
  response.body = std::string(body);
  Context& ctx = fc.ctx();
  // A new reader needs a larger modulus, which sends existing corpus inputs to other readers.
  // Today a byte of 17 gives 8, which has no case of its own and falls to Vercel.
  switch (reader % 9) {
    case 0:
      PlatformClient(ctx, response.status);
      break;
    case 1:
      RemoteConfig(ctx, body);
      break;
    case 2:
      Npm(ctx, body);
      break;
    case 3:
      Publish(ctx, body);
      break;
    case 4:
      Invite(ctx, response.status);
      break;
    case 5:
      Identity(ctx);
      break;
    case 6:
      Cloudflare(ctx);
      break;
    case 7:
      Netlify(ctx);
      break;
    default:
      Vercel(ctx);
      break;
  }
  return 0;
}
