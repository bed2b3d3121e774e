// The browser sign-in: PKCE values, the authorization URL, the four callback outcomes,
// the wait's end by timeout or interrupt, and the token exchange.
#include "identity/browser_flow.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "support/hash.h"
#include "support/loopback_server.h"
#include "support/strings.h"
#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::identity::auth {
namespace {

using testing::TestContext;

// A port that was free a moment ago.
int FreePort() {
  // Binds a socket to loopback, reads back the port that the kernel chose, and closes the socket
  // so that the flow under test can listen there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the kernel to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and needs converting before it goes into a URL.
  return ntohs(addr.sin_port);
}

// Uses listening itself as the probe. The trial server is owned by `s` and goes away when the
// function returns.
bool PortIsFree(int port) {
  auto s = support::LoopbackServer::Listen(
      "127.0.0.1", port, [](const support::ServerRequest&, support::ResponseWriter&) {});
  return s.has_value();
}

// The value of one query parameter of a URL we built (form-encoded, no repeats).
std::string QueryParam(const std::string& url, const std::string& name) {
  // The URL must contain a question mark. Without one, npos + 1 wraps to 0 and the search runs
  // over the whole string.
  const auto q = url.find('?');
  for (const auto& part : support::Split(url.substr(q + 1), "&")) {
    // Including the equals sign keeps code_challenge from matching code_challenge_method=S256.
    if (part.starts_with(name + "=")) {
      // The value is returned still encoded. That suits the state and the challenge, whose
      // base64url characters are left alone by form encoding.
      return part.substr(name.size() + 1);
    }
  }
  return "";
}

// Plays the browser: when asked to open the authorization URL it runs `play`.
class PlayingBrowser final : public Browser {
 public:
  // Runs `play` before returning, so the callbacks made there are finished by the time the flow
  // enters its polling loop. The URL is recorded first, even for a call that then fails, and
  // `fail` takes precedence over `play`.
  Expected<void> Open(std::string_view url) override {
    opened.emplace_back(url);
    if (fail) {
      return Fail("no opener");
    }
    if (play) {
      play(std::string(url));
    }
    return {};
  }
  // Left unset, the browser opens but nobody calls back.
  std::function<void(const std::string&)> play;
  std::vector<std::string> opened;
  bool fail = false;
};

class BrowserFlowTest : public ::testing::Test {
 protected:
  // Rebuilds the test context with browser_ in place of its own browser. The members are given by
  // position, so their order must follow Context. The other parts still come from tc_, which is
  // how tests read the output and cancel the flow through it. Callers keep the result in a local
  // variable because the flow takes a non-const reference.
  Context ctx() {
    Context& c = tc_.ctx();
    return Context{c.io,     c.env,       c.clock,  c.dirs,     c.origins, c.http,
                   browser_, c.processes, c.cancel, c.settings, c.services};
  }
  // GETs the loopback callback with the query; returns status and body.
  support::HttpResponse Callback(const std::string& query) {
    support::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/callback" + query;
    // The request has to reach the loopback server directly; a proxy set in the environment would
    // divert it.
    req.proxy_from_env = false;
    auto res = http_.Send(req);
    // ASSERT cannot be used in a function that returns a value, so a failed request is recorded
    // here and an empty response handed back.
    EXPECT_TRUE(res.has_value()) << res.error().what();
    return res.value_or(support::HttpResponse{});
  }

  TestContext tc_;
  PlayingBrowser browser_;
  support::CurlTransport http_;
  // GoogleTest builds a new fixture for each test, so each starts with a newly picked port.
  int port_ = FreePort();
};

TEST(Pkce, ValuesAndChallenge) {
  // RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two draws, so that the inequality checks below can show that verifier and state are not
  // constant.
  auto a = GeneratePkce();
  auto b = GeneratePkce();
  ASSERT_TRUE(a && b);
  // 32 random bytes or a 32-byte digest give 43 characters without padding, and the 16 state bytes
  // give 22.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->state.size(), 22u);
  EXPECT_EQ(a->challenge, CodeChallenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
  // Rules out the plus, slash and equals signs of ordinary base64, which would need escaping in a
  // URL.
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(BuildAuthorizationURL, SortedFormParameters) {
  // The space in "cli id" shows form encoding, which writes a plus sign rather than %20. The
  // overload without a redirect argument fills in the fixed port 8787.
  EXPECT_EQ(BuildAuthorizationURL("https://b.example/api/auth/oauth2/authorize", "cli id", "CHAL",
                                  "https://b.example", "ST"),
            "https://b.example/api/auth/oauth2/authorize?client_id=cli+id&code_challenge=CHAL&"
            "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A8787%2Fcallback&"
            "resource=https%3A%2F%2Fb.example&response_type=code&"
            "scope=openid+profile+email+offline_access&state=ST");
}

TEST_F(BrowserFlowTest, CallbackOutcomes) {
  struct Case {
    std::string name;
    // A function rather than a string, because the state is generated inside the flow and is known
    // only once the URL is opened.
    std::function<std::string(const std::string& state)> query;
    std::string error;      // empty: success with code "c0de"
    std::string page_text;  // must appear in the page
  };
  // Two of the error rows send no state at all and still expect the provider's text, which pins
  // the order in AnswerCallback: error first, then state, then code.
  const Case cases[] = {
      {"success", [](const std::string& s) { return "?code=c0de&state=" + s; }, "",
       "You're logged in to Kestal"},
      {"provider error",
       [](const std::string& s) {
         return "?error=access_denied&error_description=User+cancelled&state=" + s;
       },
       "authorization error: access_denied — User cancelled", "access_denied: User cancelled"},
      {"state mismatch", [](const std::string&) { return "?code=c0de&state=forged"; },
       "state mismatch — possible CSRF attack", "State mismatch — please try again."},
      {"no state", [](const std::string&) { return "?code=c0de"; },
       "state mismatch — possible CSRF attack", "State mismatch — please try again."},
      {"no code", [](const std::string& s) { return "?state=" + s; },
       "no authorization code in callback", "No authorization code received."},
      {"escaped error text",
       [](const std::string&) { return "?error=%3Cscript%3E&error_description=a%26b"; },
       "authorization error: <script> — a&b", "&lt;script&gt;: a&amp;b"},
      // Any local process can call back: its text must not drive the terminal.
      {"terminal controls",
       [](const std::string&) { return "?error=%1b%5b2J%1b%5d0;x%07&error_description=a%0d%0ab"; },
       "authorization error: \\x1b[2J\\x1b]0;x\\x07 — a\\r\\nb", "Login Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate port for each case keeps one server's shutdown from affecting the next listen.
    port_ = FreePort();
    support::HttpResponse page;
    std::string challenge;
    // Runs inside Open, so `page` and `challenge` are filled in before the flow returns and the
    // checks below read them.
    browser_.play = [&](const std::string& url) {
      challenge = QueryParam(url, "code_challenge");
      page = Callback(c.query(QueryParam(url, "state")));
    };
    Context context = ctx();
    auto r = RunBrowserFlowOnPort(context, port_, "http://backend.test/authorize", "cid",
                                  "http://backend.test");
    // Failures are answered with 200 as well; the page text and the returned error tell them
    // apart.
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.page_text), std::string::npos) << page.body;
    EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().what();
      EXPECT_EQ(r->code, "c0de");
      // The returned verifier must hash to the challenge that went out in the URL, or a token
      // endpoint that checks PKCE would refuse the exchange.
      EXPECT_EQ(CodeChallenge(r->code_verifier), challenge);
      EXPECT_EQ(r->redirect_uri, "http://127.0.0.1:" + std::to_string(port_) + "/callback");
      EXPECT_EQ(r->audience, "http://backend.test");
      EXPECT_NE(page.body.find("<title>Signed In — Kestal CLI</title>"), std::string::npos);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), c.error);
      EXPECT_NE(page.body.find("<title>Login Failed — Kestal CLI</title>"), std::string::npos);
      // The page has a script element of its own, so the search includes the colon that would
      // follow only an unescaped error text.
      EXPECT_EQ(page.body.find("<script>:"), std::string::npos);
    }
    EXPECT_TRUE(PortIsFree(port_)) << "the server is gone when the flow returns";
  }
}

TEST_F(BrowserFlowTest, PrintsTheURLAndOnlyTheFirstCallbackCounts) {
  support::HttpResponse second;
  support::HttpResponse other_path;
  browser_.play = [&](const std::string& url) {
    const std::string state = QueryParam(url, "state");
    EXPECT_EQ(Callback("?code=first&state=" + state).status, 200);
    // This one is also valid and gets its page, but the slot already holds the first code.
    second = Callback("?code=second&state=" + state);
    support::HttpRequest req;
    // A path other than /callback gets a 404 and leaves the outcome alone.
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere";
    req.proxy_from_env = false;
    other_path = http_.Send(req).value_or(support::HttpResponse{});
  };
  Context context = ctx();
  auto r = RunBrowserFlowOnPort(context, port_, "http://b.test/authorize", "cid", "http://b.test");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->code, "first");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(other_path.status, 404);
  ASSERT_EQ(browser_.opened.size(), 1u);
  // Exact equality also shows that the hint about opening the URL by hand is absent when the
  // browser opens.
  EXPECT_EQ(tc_.out(), "  " + browser_.opened[0] + "\n");
  EXPECT_TRUE(browser_.opened[0].starts_with("http://b.test/authorize?client_id=cid&"));
}

TEST_F(BrowserFlowTest, WaitEndsAfterFiveMinutesOrOnInterrupt) {
  browser_.fail = true;  // nobody comes back; the user is told to open the URL by hand
  Context context = ctx();
  const auto start = tc_.clock().Now();
  auto timed_out = RunBrowserFlowOnPort(context, port_, "http://b.test/a", "cid", "aud");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().what(),
            "authorization timed out — no callback received within 5 minutes");
  EXPECT_GE(tc_.clock().Now() - start, std::chrono::minutes(5));
  // The flow notices the deadline between polls, so the bound leaves room for an overshoot of
  // about one 50 ms interval.
  EXPECT_LT(tc_.clock().Now() - start, std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_TRUE(tc_.out().ends_with(
      "\n  Could not open browser automatically. Please open the URL above.\n"));
  EXPECT_TRUE(PortIsFree(port_));

  // Has to be cleared, since a failing Open returns before it reaches `play`.
  browser_.fail = false;
  // Cancels while the browser is being opened, so the first round of the loop finds an empty slot
  // and then the cancel.
  browser_.play = [&](const std::string&) { tc_.ctx().cancel.Cancel(); };
  // Reuses the port of the timed-out run, which works only because that run released it.
  auto cancelled = RunBrowserFlowOnPort(context, port_, "http://b.test/a", "cid", "aud");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().what(), "authorization cancelled");
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(PortIsFree(port_));
}

TEST_F(BrowserFlowTest, BusyPortFailsAtOnce) {
  // Stays in scope to the end of the test, so the port is taken when the flow tries to listen.
  auto holder = support::LoopbackServer::Listen(
      "127.0.0.1", port_, [](const support::ServerRequest&, support::ResponseWriter&) {});
  ASSERT_TRUE(holder.has_value());
  Context context = ctx();
  auto r = RunBrowserFlowOnPort(context, port_, "http://b.test/a", "cid", "aud");
  ASSERT_FALSE(r.has_value());
  // The flow supplies the text up to the closing parenthesis, and the listen error that it wraps
  // supplies the rest.
  EXPECT_EQ(r.error().what(), "failed to start local server on port " + std::to_string(port_) +
                                  " (is another login in progress?): listen tcp 127.0.0.1:" +
                                  std::to_string(port_) + ": bind: address already in use");
  // Nothing opened and nothing printed: the flow listens before it does either.
  EXPECT_TRUE(browser_.opened.empty());
  EXPECT_EQ(tc_.out(), "");
}

TEST(ExchangeCode, FormRequestAndErrors) {
  testing::FakeServer server;
  server.Route("POST", "/token",
               testing::FakeResponse{200, R"({"access_token":"at","refresh_token":"rt",)"
                                          R"("token_type":"Bearer","expires_in":3600,)"
                                          R"("id_token":"idt"})"});
  TestContext tc;
  // The space in "the code" and the URLs make the body check below cover escaping too.
  auto r = ExchangeCode(tc.ctx(), server.url() + "/token", "the code", "ver", "http://r/cb", "cid",
                        "http://aud");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->refresh_token, "rt");
  EXPECT_EQ(r->token_type, "Bearer");
  EXPECT_EQ(r->expires_in, 3600);
  EXPECT_EQ(r->id_token, "idt");
  const auto req = server.requests("/token").at(0);
  EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded");
  // The request identifies the client by client_id in the body alone.
  EXPECT_EQ(req.Header("authorization"), "");
  // Compares the whole body, so an added, missing or reordered parameter fails the test.
  EXPECT_EQ(req.body,
            "client_id=cid&code=the+code&code_verifier=ver&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2Fr%2Fcb&resource=http%3A%2F%2Faud");

  // Replaces the earlier answer for the same path.
  server.Route("POST", "/token", testing::FakeResponse{400, R"({"error":"invalid_grant"})"});
  auto bad = ExchangeCode(tc.ctx(), server.url() + "/token", "c", "v", "r", "cid", "aud");
  EXPECT_EQ(bad.error().what(), "token exchange failed (HTTP 400): {\"error\":\"invalid_grant\"}");

  // An expiry with no int64 value is refused, never converted.
  for (const std::string expires : {"1e64", "3600.5", "18446744073709551615"}) {
    SCOPED_TRACE(expires);
    // The text is spliced in without quotes, so it arrives as a JSON number. The first two parse
    // as floats; the third is 2^64 - 1, an integer above INT64_MAX, so both halves of the range
    // check are exercised.
    server.Route(
        "POST", "/token",
        testing::FakeResponse{200, R"({"access_token":"at","expires_in":)" + expires + "}"});
    auto odd = ExchangeCode(tc.ctx(), server.url() + "/token", "c", "v", "r", "cid", "aud");
    ASSERT_FALSE(odd.has_value());
    // Only the prefix is compared, because the message prints the parsed number, whose form can
    // differ from the input.
    EXPECT_TRUE(odd.error().what().starts_with("decode token response: expires_in "));
  }
}

}  // namespace
}  // namespace kestal::identity::auth
