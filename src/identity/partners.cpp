// One credential flow, three partners.
#include "identity/partners.h"

#include <istream>
#include <ostream>

#include "support/http.h"
#include "support/line_input.h"
#include "support/strings.h"

namespace kestal::identity::auth::partners {
namespace {

// Obtains a partner's API token and returns it as ProviderCredentials. These constants hold what
// differs between partners; each concrete flow binds one of them to the shared
// PartnerFlow::Ensure. A token that has to be asked for goes through promptToken, then validate,
// then the store, so a rejected one is never written. Tokens from the environment or the store are
// returned without a check.
const PartnerSpec kCloudflare{
    "cloudflare", "CLOUDFLARE_API_TOKEN",
    "To deploy to Cloudflare Pages, create an API token at %s\nwith 'Cloudflare Pages: Edit' and "
    "'Account: Read' scopes.\nPaste the token here: ",
    "https://dash.cloudflare.com/profile/api-tokens",
    [](const Context& ctx) { return ctx.origins.cloudflare_api + "/client/v4/accounts"; }};

const PartnerSpec kNetlify{
    "netlify", "NETLIFY_AUTH_TOKEN",
    "Create a Netlify Personal Access Token at %s.\nPaste the token: ",
    "https://app.netlify.com/user/applications#personal-access-tokens",
    [](const Context& ctx) { return ctx.origins.netlify_api + "/api/v1/user"; }};

const PartnerSpec kVercel{
    "vercel", "VERCEL_TOKEN",
    "Create a Vercel API token at %s.\nPaste the token: ", "https://vercel.com/account/tokens",
    [](const Context& ctx) { return ctx.origins.vercel_api + "/v2/user"; }};

ProviderCredentials Credential(std::string_view provider, std::string token) {
  return ProviderCredentials{std::string(provider), std::string(kCredentialKindApiToken),
                             std::move(token), "", std::nullopt};
}

}  // namespace

// PartnerFlow keeps a reference to the spec, so the constant passed here must live as long as the
// flow; those above last for the whole program.
CloudflareFlow::CloudflareFlow(FlowSettings settings)
    : PartnerFlow(kCloudflare, std::move(settings)) {}
NetlifyFlow::NetlifyFlow(FlowSettings settings) : PartnerFlow(kNetlify, std::move(settings)) {}
VercelFlow::VercelFlow(FlowSettings settings) : PartnerFlow(kVercel, std::move(settings)) {}

Expected<std::filesystem::path> PartnerFlow::resolvedPath(const Context& ctx) const {
  if (!settings_.creds_path.empty()) {
    return settings_.creds_path;
  }
  return CredentialsPath(ctx.dirs);
}

// A validator from the settings replaces the HTTP check entirely, so no request is sent then.
// Otherwise check_url runs on each call and uses the origins ctx holds at that moment.
Expected<void> PartnerFlow::validate(Context& ctx, std::string_view token) const {
  if (settings_.validator) {
    return settings_.validator(ctx, token);
  }
  return checkTokenHTTP(ctx, spec_.check_url(ctx), token);
}

std::istream& PartnerFlow::readerOrStdin(Context& ctx) const {
  return settings_.reader != nullptr ? *settings_.reader : ctx.io.in;
}

Expected<ProviderCredentials> PartnerFlow::Ensure(Context& ctx) {
  const std::string provider(spec_.provider);
  if (std::string token = ctx.env.Get(spec_.env_var); !token.empty()) {
    return Credential(provider, std::move(token));  // the environment wins, untouched
  }
  // Resolved after the environment lookup, so a token from the variable works even when no
  // credentials path can be determined.
  KESTAL_TRY_ASSIGN(const auto path, resolvedPath(ctx), "");
  auto stored = GetProviderCredential(path, provider);
  // A failed read ends the flow, whereas a missing entry or one with an empty access_token goes on
  // to the prompt.
  if (!stored) {
    return Fail(stored.error().Wrap(provider + ": read stored credential"));
  }
  if (*stored && !(*stored)->access_token.empty()) {
    return Credential(provider, (*stored)->access_token);
  }
  const std::string prompt = support::ReplaceAll(spec_.prompt_format, "%s", spec_.token_page);
  auto token = promptToken(ctx, prompt, readerOrStdin(ctx));
  if (!token) {
    return Fail(token.error().Wrap(provider + ": read token"));
  }
  if (auto ok = validate(ctx, *token); !ok) {
    return Fail(ok.error().Wrap(provider));
  }
  ProviderEntry entry;
  entry.mint_method = std::string(kMintApiToken);
  entry.access_token = *token;
  if (auto saved = SetProviderCredential(path, provider, entry); !saved) {
    return Fail(saved.error().Wrap(provider + ": store credential"));
  }
  return Credential(provider, std::move(*token));
}

std::string DisplayName(std::string_view provider) {
  std::string out(provider);
  // A leading ASCII a to z is shifted: in "vercel", 'v' - 'a' is 21 and 'A' plus 21 is 'V'. An
  // empty name or another first character is returned as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

Expected<std::string> promptToken(Context& ctx, std::string_view prompt, std::istream& in) {
  std::string line;
  KESTAL_TRY_ASSIGN(
      const bool got,
      support::ReadAnswerLine(ctx.io, in, ctx.cancel, support::Echo::kHidden, line, prompt), "");
  // False means that the input ended without a line. A line of spaces does count as read, then
  // trims to nothing and fails below with its own message.
  if (!got) {
    return Fail("no input received");
  }
  std::string token(support::TrimSpace(line));
  if (token.empty()) {
    return Fail("token cannot be empty");
  }
  return token;
}

Expected<void> checkTokenHTTP(Context& ctx, std::string_view url, std::string_view token) {
  support::HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  req.cancel = &ctx.cancel;
  auto res = ctx.http.Send(req);
  if (!res) {
    return Fail(res.error().Wrap("token verification failed"));
  }
  // An answer with an error status is still a successful Send, so the status is judged here: 403
  // is reported as a rejection, while a failed connection has already returned above. A 3xx status
  // that gets this far is rejected too.
  if (res->status < 200 || res->status > 299) {
    return Fail("token rejected by provider (HTTP " + std::to_string(res->status) +
                ") — check scopes and try again");
  }
  return {};
}

}  // namespace kestal::identity::auth::partners
