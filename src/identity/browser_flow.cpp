// The loopback half of the browser sign-in and the token exchange.
#include "identity/browser_flow.h"

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/escape.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/json.h"
#include "support/json_member.h"
#include "support/loopback_server.h"
#include "support/random.h"

namespace kestal::identity::auth {
namespace {

// Signs a user in through the browser and trades the result for tokens. RunBrowserFlowOnPort draws
// fresh PKCE values, starts the loopback server, prints and opens the authorization URL, then
// polls until an outcome, a cancel or the deadline ends the wait. The server's handler passes
// requests to AnswerCallback and puts any outcome into an OutcomeSlot that it shares with the
// polling loop. The result carries the verifier and redirect URI along with the code, because
// ExchangeCode has to send the values that the authorization request was built from.
constexpr std::chrono::milliseconds kPollInterval{50};
// The handler offers the outcome before it writes the page, so shutdown can begin while the reply
// is still on its way to the browser.
constexpr std::chrono::milliseconds kShutdownGrace{2000};
constexpr char kHtml[] = "text/html; charset=utf-8";

// The first outcome wins; later callbacks are answered but change nothing, and never wait.
class OutcomeSlot {
 public:
  void Offer(Expected<std::string> outcome) {
    std::lock_guard lock(mu_);
    if (!outcome_) {
      outcome_ = std::move(outcome);
    }
  }
  // An empty optional means that nothing has arrived yet, while a held Expected may itself be a
  // failure. Taking empties the slot, and the polling loop returns after its first successful
  // take.
  std::optional<Expected<std::string>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(outcome_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Expected<std::string>> outcome_;
};

}  // namespace

// Hashes the verifier's text as it is later sent, not the random bytes behind it. The 32-byte
// digest is 256 bits, which at 6 bits a character gives 43 characters.
std::string CodeChallenge(std::string_view verifier) {
  return support::Base64UrlEncode(support::Sha256(verifier));
}

Expected<PkceValues> GeneratePkce() {
  PkceValues v;
  // 32 bytes encode to 43 characters, the shortest verifier that RFC 7636 allows, so fewer bytes
  // would break the standard.
  KESTAL_TRY_ASSIGN(const std::string verifier_bytes, support::RandomBytes(32),
                    "failed to generate code verifier");
  v.verifier = support::Base64UrlEncode(verifier_bytes);
  v.challenge = CodeChallenge(v.verifier);
  // The state is drawn separately because it travels in the URL and must reveal nothing about the
  // verifier, which stays here until the exchange.
  KESTAL_TRY_ASSIGN(const std::string state_bytes, support::RandomBytes(16),
                    "failed to generate state");
  v.state = support::Base64UrlEncode(state_bytes);
  return v;
}

std::string BuildAuthorizationURL(std::string_view endpoint, std::string_view client_id,
                                  std::string_view challenge, std::string_view audience,
                                  std::string_view state, std::string_view redirect_uri) {
  // The question mark is added unconditionally, so the endpoint must not carry a query of its own.
  return std::string(endpoint) + "?" +
         support::EncodeForm({{"client_id", std::string(client_id)},
                              {"code_challenge", std::string(challenge)},
                              {"code_challenge_method", "S256"},
                              {"redirect_uri", std::string(redirect_uri)},
                              {"resource", std::string(audience)},
                              {"response_type", "code"},
                              {"scope", std::string(kScope)},
                              {"state", std::string(state)}});
}

std::string BuildAuthorizationURL(std::string_view endpoint, std::string_view client_id,
                                  std::string_view challenge, std::string_view audience,
                                  std::string_view state) {
  // kRedirectURI and kCallbackPort both spell out 8787 and have to change together.
  return BuildAuthorizationURL(endpoint, client_id, challenge, audience, state, kRedirectURI);
}

Expected<BrowserFlowResult> RunBrowserFlow(Context& ctx, std::string_view endpoint,
                                           std::string_view client_id, std::string_view audience) {
  return RunBrowserFlowOnPort(ctx, kCallbackPort, endpoint, client_id, audience);
}

CallbackReply AnswerCallback(const support::ServerRequest& req, std::string_view state) {
  // Other requests, such as one for a site icon, carry no outcome, so the sign-in keeps waiting.
  if (req.path != "/callback") {
    return {404, "text/plain; charset=utf-8", "404 page not found\n", std::nullopt};
  }
  const std::string error = req.Query("error");
  const std::string description = req.Query("error_description");
  // Tested before the state, so an error reply that lacks a state still reports its own reason
  // rather than a mismatch.
  if (!error.empty()) {
    // The same text is escaped for two readers: ErrorPage escapes it for HTML, and EscapeControls
    // keeps control characters from reaching the terminal.
    return {200, kHtml, ErrorPage(error + ": " + description),
            Fail("authorization error: " + support::EscapeControls(error) + " — " +
                 support::EscapeControls(description))};
  }
  // A missing state fails here too. The check comes before the code is read, so a code from a
  // sign-in that this run did not start is not passed on.
  if (req.Query("state") != state) {
    return {200, kHtml, ErrorPage("State mismatch — please try again."),
            Fail("state mismatch — possible CSRF attack")};
  }
  std::string code = req.Query("code");
  if (code.empty()) {
    return {200, kHtml, ErrorPage("No authorization code received."),
            Fail("no authorization code in callback")};
  }
  return {200, kHtml, SuccessPage(), std::move(code)};
}

Expected<BrowserFlowResult> RunBrowserFlowOnPort(Context& ctx, int port, std::string_view endpoint,
                                                 std::string_view client_id,
                                                 std::string_view audience) {
  // The redirect URI is fixed before the server listens, so the port must be a concrete number; 0
  // would end up in the URI as it stands.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string redirect_uri = "http://" + address + "/callback";

  KESTAL_TRY_ASSIGN(const PkceValues pkce, GeneratePkce(), "");
  const std::string url = BuildAuthorizationURL(endpoint, client_id, pkce.challenge, audience,
                                                pkce.state, redirect_uri);

  // Shared ownership keeps the slot alive for as long as a copy of the handler exists. The handler
  // copies the state for the same reason.
  auto slot = std::make_shared<OutcomeSlot>();
  auto handler = [slot, state = pkce.state](const support::ServerRequest& req,
                                            support::ResponseWriter& w) {
    CallbackReply reply = AnswerCallback(req, state);
    if (reply.outcome) {
      slot->Offer(std::move(*reply.outcome));
    }
    w.SetStatus(reply.status);
    w.SetHeader("Content-Type", reply.content_type);
    w.Body(std::move(reply.body));
  };
  // Listening comes before any output, so a busy port fails without printing a URL or opening a
  // browser.
  auto listening = support::LoopbackServer::Listen("127.0.0.1", port, handler);
  if (!listening) {
    return Fail(listening.error().Wrap("failed to start local server on port " +
                                       std::to_string(port) + " (is another login in progress?)"));
  }
  std::unique_ptr<support::LoopbackServer> server = std::move(*listening);
  // Whatever the outcome, the server goes away with a short grace for open connections.
  struct Stop {
    support::LoopbackServer& s;
    // Declared after `server`, this guard is destroyed first, so Shutdown runs on a live server on
    // every return below.
    ~Stop() { s.Shutdown(kShutdownGrace); }
  } stop{*server};

  ctx.io.out << "  " << url << "\n";
  ctx.io.out.flush();
  // A failed open does not end the flow, since the user can still follow the printed URL.
  if (!ctx.browser.Open(url)) {
    ctx.io.out << "  Could not open browser automatically. Please open the URL above.\n";
    ctx.io.out.flush();
  }

  const auto start = ctx.clock.Now();
  while (true) {
    // Looked at before cancel and deadline, so an outcome that has already arrived wins over both.
    if (auto outcome = slot->Take()) {
      if (!*outcome) {
        return Fail(outcome->error());
      }
      return BrowserFlowResult{**outcome, pkce.verifier, redirect_uri, std::string(audience)};
    }
    if (ctx.cancel.Canceled()) {
      return Fail("authorization cancelled", ErrorKind::kCanceled);
    }
    // Tested once a round, so the timeout can come about one poll interval late.
    if (ctx.clock.Now() - start >= kCallbackWait) {
      return Fail("authorization timed out — no callback received within 5 minutes",
                  ErrorKind::kTimeout);
    }
    (void)ctx.clock.Sleep(kPollInterval, &ctx.cancel);
  }
}

Expected<TokenExchangeResponse> ExchangeCode(Context& ctx, std::string_view token_endpoint,
                                             std::string_view code, std::string_view verifier,
                                             std::string_view redirect_uri,
                                             std::string_view client_id,
                                             std::string_view resource) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = std::string(token_endpoint);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = support::EncodeForm({{"client_id", std::string(client_id)},
                                  {"code", std::string(code)},
                                  {"code_verifier", std::string(verifier)},
                                  {"grant_type", "authorization_code"},
                                  {"redirect_uri", std::string(redirect_uri)},
                                  {"resource", std::string(resource)}});
  KESTAL_TRY_ASSIGN(const support::HttpResponse res, ctx.http.Send(req), "");
  // Any status but 200 is a failure, other 2xx codes included.
  if (res.status != 200) {
    return Fail("token exchange failed (HTTP " + std::to_string(res.status) +
                "): " + support::EscapeControls(res.body));
  }
  KESTAL_TRY_ASSIGN(const nlohmann::json doc, support::ParseJson(res.body), "");
  // Without this check an array such as [] would pass as a response with every field empty,
  // because contains() is false for a non-object.
  if (!doc.is_object()) {
    return Fail(support::UnmarshalError(doc, "token response"));
  }
  TokenExchangeResponse out;
  try {
    // A missing or null key leaves the field at its default, while a value of another type makes
    // get() throw into the catch below.
    auto str = [&](const char* key, std::string& field) {
      if (doc.contains(key) && !doc[key].is_null()) {
        field = doc[key].get<std::string>();
      }
    };
    str("access_token", out.access_token);
    str("refresh_token", out.refresh_token);
    str("token_type", out.token_type);
    str("id_token", out.id_token);
    if (doc.contains("expires_in") && !doc["expires_in"].is_null()) {
      // 3600.5 and 1e64 parse as floats and fail the integer test. 18446744073709551615 parses as
      // unsigned and fails the comparison with INT64_MAX.
      const auto& v = doc["expires_in"];
      // A fraction or a number beyond 64 bits has no int64 value (converting one is undefined).
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return Fail("decode token response: expires_in " + v.dump() + " is not a whole number");
      }
      out.expires_in = v.get<int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("decode token response: ") + e.what());
  }
  return out;
}

}  // namespace kestal::identity::auth
