// Browser sign-in: OAuth 2.0 authorization code with PKCE (S256) on a loopback
// redirect, and the exchange of the code for tokens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"
#include "support/request_parser.h"

namespace kestal::identity::auth {

inline constexpr int kCallbackPort = 8787;
inline constexpr std::string_view kRedirectURI = "http://127.0.0.1:8787/callback";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::chrono::minutes kCallbackWait{5};

struct BrowserFlowResult {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string audience;
};

struct TokenExchangeResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string id_token;
};

/// The PKCE verifier (43 characters), its S256 challenge (43) and the state (22).
struct PkceValues {
  std::string verifier;
  std::string challenge;
  std::string state;
};
[[nodiscard]] Expected<PkceValues> GeneratePkce();
/// The S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding.
std::string CodeChallenge(std::string_view verifier);

/// endpoint + "?" + the form-encoded parameters in sorted key order.
std::string BuildAuthorizationURL(std::string_view endpoint, std::string_view client_id,
                                  std::string_view challenge, std::string_view audience,
                                  std::string_view state);

/// Serves 127.0.0.1:8787 for one callback, prints and opens the authorization URL, and
/// waits up to five minutes (or until ctx.cancel trips) for the browser to come back.
[[nodiscard]] Expected<BrowserFlowResult> RunBrowserFlow(Context& ctx, std::string_view endpoint,
                                                         std::string_view client_id,
                                                         std::string_view audience);
/// The same on another loopback port, so that tests can run side by side.
[[nodiscard]] Expected<BrowserFlowResult> RunBrowserFlowOnPort(Context& ctx, int port,
                                                               std::string_view endpoint,
                                                               std::string_view client_id,
                                                               std::string_view audience);

/// What the loopback server answers one request with. `outcome` is set for the callback
/// path only: the authorization code, or why the sign-in failed.
struct CallbackReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<Expected<std::string>> outcome;
};
/// Reads the browser's redirect: an error, a state other than `state`, or no code fail.
CallbackReply AnswerCallback(const support::ServerRequest& req, std::string_view state);

/// Trades the code for tokens at the token endpoint.
[[nodiscard]] Expected<TokenExchangeResponse> ExchangeCode(
    Context& ctx, std::string_view token_endpoint, std::string_view code, std::string_view verifier,
    std::string_view redirect_uri, std::string_view client_id, std::string_view resource);

/// The pages the browser sees after the callback.
std::string SuccessPage();
std::string ErrorPage(std::string_view message);

}  // namespace kestal::identity::auth
