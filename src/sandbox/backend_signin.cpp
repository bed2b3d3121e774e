// The browser sign-in: OAuth 2.0 authorization code with PKCE (S256), loopback redirects.
#include <chrono>

#include "sandbox/backend.h"
#include "sandbox/pages.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/strings.h"
#include "support/url.h"

namespace kestal::sandbox {
namespace {

using std::chrono::minutes;

constexpr const char* kAuthorizePath = "/api/auth/oauth2/authorize";
constexpr const char* kDefaultAccount = "dev@sandbox.test";
// Decide refuses a sign-in whose expiry equals the current time, so an answer at exactly ten
// minutes is already too late.
constexpr minutes kSignInLifetime{10};
constexpr minutes kCodeLifetime{2};
constexpr minutes kAccessTokenLifetime{60};

// Codes go only to the machine the sign-in started on: a loopback http redirect.
bool IsLoopbackRedirect(std::string_view uri) {
  auto url = support::ParseUrl(uri);
  if (!url || url->scheme != "http" || !url->userinfo.empty()) {
    return false;
  }
  const std::string host = url->Hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// An S256 challenge is a 32-byte digest in unpadded Base64url: 256 bits at 6 bits a character make
// 43 characters. A plain verifier of another length, or a padded value ending in "=", is refused
// here rather than at the exchange.
bool IsChallenge(std::string_view s) {
  return s.size() == 43 && s.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789-_") == std::string_view::npos;
}

// The redirect may already carry a query: ".../callback" gets "?code=...", while
// ".../callback?a=1" gets "&code=...".
std::string WithQuery(const std::string& uri,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + support::EncodeForm(fields);
}

// An absent field and an empty one look the same to callers. Token relies on this for resource: a
// client that leaves it out both times compares "" with "".
std::string FormValue(const std::multimap<std::string, std::string>& form, const char* name) {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

Response OAuthError(std::string_view error, std::string_view description) {
  nlohmann::ordered_json doc;
  doc["error"] = error;
  doc["error_description"] = description;
  return Response::Json(400, doc);
}

// A check of shape only: "a@b" passes, while "@b", "a@" and anything with a space, quote or angle
// bracket fail.
bool IsEmail(std::string_view s) {
  const size_t at = s.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < s.size() &&
         s.find_first_of(" \t\r\n<>\"'") == std::string_view::npos && s.size() <= 254;
}

// Drops what has expired, so that abandoned sign-ins do not pile up in memory.
template <typename Map>
void Prune(Map& map, support::Clock::TimePoint now) {
  // The caller must hold mu_. It runs only when a new entry is about to be added, so expired
  // entries can linger and readers have to test the expiry themselves.
  std::erase_if(map, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace

Response Backend::Authorize(const Request& request) {
  // Problems with the client or the redirect are shown here, never sent to the redirect.
  if (request.Query("client_id") != kSandboxClientId) {
    return Response::Html(400, SignInErrorPage("Unknown client_id."));
  }
  // The redirect is checked before it is stored, which is why Decide can send the browser to it
  // without checking again.
  const std::string redirect = request.Query("redirect_uri");
  if (!IsLoopbackRedirect(redirect)) {
    return Response::Html(400, SignInErrorPage("redirect_uri must be a loopback http address."));
  }
  if (request.Query("response_type") != "code" ||
      request.Query("code_challenge_method") != "S256" ||
      !IsChallenge(request.Query("code_challenge"))) {
    return Response::Html(400, SignInErrorPage("A code response with an S256 PKCE challenge is "
                                               "required."));
  }
  auto id = RandomId("req_", 16);
  if (!id) {
    return Response::Html(500, SignInErrorPage(id.error().what()));
  }
  const std::string resource = request.Query("resource");
  {
    // The new entry is added after pruning, under the same lock, keyed by the random id.
    std::lock_guard lock(mu_);
    Prune(sign_ins_, clock().Now());
    sign_ins_[*id] = {redirect, request.Query("state"), request.Query("code_challenge"), resource,
                      clock().Now() + kSignInLifetime};
  }
  // The page is given the id, while the redirect, state and challenge stay in sign_ins_, so the
  // posted form cannot alter them.
  return Response::Html(200, AuthorizePage(kAuthorizePath, *id, kDefaultAccount, resource));
}

Response Backend::Decide(const Request& request) {
  const auto form = request.Form();
  SignInRequest pending;
  {
    // Finding and erasing happen under one lock, so of two simultaneous answers to the same
    // sign-in only one gets through.
    std::lock_guard lock(mu_);
    auto it = sign_ins_.find(FormValue(form, "request"));
    if (it == sign_ins_.end() || it->second.expires <= clock().Now()) {
      return Response::Html(400, SignInErrorPage("This sign-in has expired or was already "
                                                 "answered. Start it again from the CLI."));
    }
    pending = it->second;
    sign_ins_.erase(it);  // one answer per sign-in
  }
  // Anything but "approve", a missing field included, counts as a denial.
  if (FormValue(form, "decision") != "approve") {
    return Response::Redirect(
        WithQuery(pending.redirect_uri, {{"error", "access_denied"},
                                         {"error_description", "The sign-in was denied"},
                                         {"state", pending.state}}));
  }
  std::string account = support::ToLower(support::TrimSpace(FormValue(form, "account")));
  if (account.empty()) {
    account = kDefaultAccount;
  }
  // The sign-in has been consumed by now, so a mistyped address means starting over.
  if (!IsEmail(account)) {
    return Response::Html(400, SignInErrorPage("The account must be an e-mail address."));
  }
  // The account is made before the code, so a failure here leaves no code behind. mu_ is not held
  // during the call.
  if (auto made = EnsureAccount(account); !made) {
    return Response::Html(500, SignInErrorPage(made.error().what()));
  }
  auto code = RandomId("code_", 16);
  if (!code) {
    return Response::Html(500, SignInErrorPage(code.error().what()));
  }
  {
    std::lock_guard lock(mu_);
    Prune(codes_, clock().Now());
    // The redirect, challenge and resource travel with the code, because Token has to compare each
    // of them with what the client sends.
    codes_[*code] = {account, pending.redirect_uri, pending.challenge, pending.resource,
                     clock().Now() + kCodeLifetime};
  }
  return Response::Redirect(
      WithQuery(pending.redirect_uri, {{"code", *code}, {"state", pending.state}}));
}

Response Backend::Token(const Request& request) {
  const auto form = request.Form();
  if (FormValue(form, "grant_type") != "authorization_code") {
    return OAuthError("unsupported_grant_type", "only authorization_code is supported");
  }
  IssuedCode issued;
  {
    // Lookup and erase share one lock, so two exchanges cannot both obtain the code. One that
    // expired and was pruned by a later Decide is reported as unknown, not as expired.
    std::lock_guard lock(mu_);
    auto it = codes_.find(FormValue(form, "code"));
    if (it == codes_.end()) {
      return OAuthError("invalid_grant", "unknown or already used authorization code");
    }
    issued = it->second;
    codes_.erase(it);  // a code is spent by its first exchange, right or wrong
  }
  if (issued.expires <= clock().Now()) {
    return OAuthError("invalid_grant", "the authorization code has expired");
  }
  if (FormValue(form, "client_id") != kSandboxClientId) {
    return OAuthError("invalid_client", "unknown client_id");
  }
  // Both are compared as exact strings: "/callback" and "/callback/" differ.
  if (FormValue(form, "redirect_uri") != issued.redirect_uri ||
      FormValue(form, "resource") != issued.resource) {
    return OAuthError("invalid_grant", "redirect_uri or resource differs from the authorization");
  }
  const std::string verifier = FormValue(form, "code_verifier");
  // Hashing the verifier must give the challenge stored at Authorize, which proves that the client
  // redeeming the code is the one that began the sign-in.
  if (support::Base64UrlEncode(support::Sha256(verifier)) != issued.challenge) {
    return OAuthError("invalid_grant", "code_verifier does not match the code_challenge");
  }
  auto token = RandomId("at_", 24);
  if (!token) {
    return StateFailure(token.error());
  }
  {
    std::lock_guard lock(mu_);
    Prune(tokens_, clock().Now());
    tokens_[*token] = {issued.account, clock().Now() + kAccessTokenLifetime};
  }
  nlohmann::ordered_json doc;
  doc["access_token"] = *token;
  doc["token_type"] = "Bearer";
  // The lifetime goes out in seconds: 60 minutes become 3600.
  doc["expires_in"] = std::chrono::seconds(kAccessTokenLifetime).count();
  return Response::Json(200, doc);
}

std::optional<std::string> Backend::AccessTokenAccount(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  // Pruning happens only when another token is issued, so the expiry is tested on each lookup.
  if (it == tokens_.end() || it->second.expires <= clock().Now()) {
    return std::nullopt;
  }
  return it->second.account;
}

}  // namespace kestal::sandbox
