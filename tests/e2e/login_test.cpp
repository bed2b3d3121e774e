// login and logout as a user runs them: a fake browser opener that plays the browser, a
// fake backend and fake partner APIs on 127.0.0.1, and the files they leave behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"
#include "support/hash.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

// The tests run the real command against a fixture backend that answers configuration, token,
// organization and key requests, then compare its output, recorded requests and files under HOME
// and the work directory. A browser login goes from the opened URL to the callback on port 8787,
// then to the token exchange, the organization list and the creation of this key. A login with an
// API key skips the browser and asks publish-context for the organization, so tests that use it
// add that route before logging in. The key may be printed only in its masked form, sk_liv...def:
// the first six and last three characters.
constexpr const char* kApiKey = "sk_live_0123456789abcdef";

// Plays the browser: records the URL it was asked to open, then calls the loopback
// callback with a code and the state it found in that URL (bash's /dev/tcp, no curl).
constexpr const char* kBrowserScript = R"(#!/bin/bash
url="$1"
printf '%s' "$url" > "$HOME/opened-url"
state="${url#*state=}"; state="${state%%&*}"
exec 3<>/dev/tcp/127.0.0.1/8787
printf 'GET /callback?code=the-code&state=%s HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n' "$state" >&3
cat <&3 > "$HOME/callback-page"
)";

// A browser that gives up on requests before their answers arrive (a favicon, a reload) and
// resets the connection, then calls back as above.
const std::string kAbandoningBrowserScript =
    std::string(R"(#!/bin/bash
python3 - <<'PY'
import socket, struct
for _ in range(20):
    s = socket.create_connection(("127.0.0.1", 8787), timeout=20)
    s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
PY
)") +
    std::string(
        std::string_view(kBrowserScript).substr(std::string_view(kBrowserScript).find('\n') + 1));

// Returns the value still percent-encoded, or "" when the name is absent. The name must follow the
// start of the text or a "&", so "code" cannot match the tail of a longer name. In a full URL the
// first parameter follows "?" and is therefore not found; code_challenge works because client_id
// comes first. The name goes into the pattern unescaped, so it must hold no regex characters.
std::string FormValue(const std::string& body, const std::string& name) {
  std::smatch m;
  const std::regex re("(^|&)" + name + "=([^&]*)");
  return std::regex_search(body, m, re) ? m[2].str() : "";
}

class LoginTest : public E2ETest {
 protected:
  // Sets up what a complete browser login needs. Tests that pass --api-key register the
  // publish-context answer themselves.
  void SetUp() override {
    // This client id differs from the build-client that Login() puts in the environment, so the
    // tests can tell which of the two the command used.
    backend_.Route(
        "GET", "/api/v1/cli-config",
        FakeResponse{200,
                     R"({"enterprise":true,"productName":"Acme Agents",)"
                     R"("oauthClientId":"acme-cli","dashboardBaseUrl":"https://app.acme.test"})"});
    backend_.Route("POST", "/api/auth/oauth2/token",
                   FakeResponse{200, R"({"access_token":"access-123","token_type":"Bearer"})"});
    backend_.Route("GET", "/api/v1/orgs",
                   FakeResponse{200, R"({"orgs":[{"id":"org_acme","name":"Acme"}]})"});
    // The key id and expiry given here reappear in the stored profile, which the browser test
    // compares in full.
    backend_.Route(
        "POST", "/api/auth/api-key/create",
        FakeResponse{201, std::string(R"({"apiKey":")") + kApiKey +
                              R"(","keyId":"key_7","expiresAt":"2030-01-01T00:00:00Z"})"});
    WriteTool("xdg-open", kBrowserScript);
  }
  // Takes the invocation by value because it changes it: callers can pass the same const
  // Invocation twice without collecting a second "login" argument. emplace leaves a client id the
  // caller has already set untouched.
  Outcome Login(Invocation inv) const {
    inv.args.insert(inv.args.begin(), "login");
    inv.env.emplace("KESTAL_CLI_CLIENT_ID", "build-client");
    return Run(inv);
  }
  std::string Store() const { return home_.Read(".config/kestal/contexts.json"); }
  // Looks for the whole key only, so the masked form passes. Both streams count, since an error
  // message could leak the key as well.
  void ExpectNoSecret(const Outcome& o) const {
    EXPECT_EQ(o.out.find(kApiKey), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(kApiKey), std::string::npos) << o.err;
  }
  std::string Instance() const { return backend_.url(); }
  std::string Slug() const { return "127.0.0.1:" + std::to_string(backend_.port()); }

  // Its request log grows over all runs of one test, so expected counts are totals and not per
  // login.
  FakeServer backend_;
};

TEST_F(LoginTest, BrowserLoginStoresTheProfile) {
  // The slash added to the URL must not survive: the stored base_url below is compared with
  // Instance(), which has none.
  const Outcome o = Login({.args = {Instance() + "/", "--no-write-env"}, .stdin_data = ""});
  ASSERT_EQ(o.status, 0) << o.err;
  ExpectNoSecret(o);

  // The browser saw the challenge of the verifier the token request carried.
  const std::string opened = home_.Read("opened-url");
  EXPECT_TRUE(opened.starts_with(Instance() + "/api/auth/oauth2/authorize?client_id=acme-cli&"))
      << opened;
  // The redirect must name the same port and path the browser script calls. The "&" at both ends
  // shows it is a complete parameter.
  EXPECT_NE(opened.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A8787%2Fcallback&"),
            std::string::npos);
  const auto token = backend_.requests("/api/auth/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string verifier = FormValue(token[0].body, "code_verifier");
  // 32 bytes are 256 bits; at six bits a character, that makes 43 base64url characters without
  // padding.
  EXPECT_EQ(verifier.size(), 43u);
  // PKCE ties the two halves of the login together: the authorize URL carries the hash, and the
  // verifier itself appears only when the code is exchanged.
  EXPECT_EQ(support::Base64UrlEncode(support::Sha256(verifier)),
            FormValue(opened, "code_challenge"));
  EXPECT_EQ(FormValue(token[0].body, "code"), "the-code");
  // The client id from the deployment's configuration wins over KESTAL_CLI_CLIENT_ID.
  EXPECT_EQ(FormValue(token[0].body, "client_id"), "acme-cli");
  EXPECT_NE(home_.Read("callback-page").find("You're logged in to Kestal"), std::string::npos);
  // The organization list is asked for with the access token from the exchange, as no API key
  // exists yet at that point.
  EXPECT_EQ(backend_.requests("/api/v1/orgs").at(0).Header("authorization"), "Bearer access-123");

  // The full URL is printed too, so a user whose browser does not open can still follow it.
  EXPECT_EQ(o.out, "  Opening browser for login...\n  " + opened +
                       "\n  Using organization: Acme\n"
                       "✓ Logged in to Acme Agents (profile: " +
                       Slug() +
                       ")\n"
                       "  API key: sk_liv...def\n");
  // An exact comparison, so field order, indentation and the missing final newline are all part of
  // the expected format. The kestal-network profile is present although this login never named it.
  EXPECT_EQ(Store(), "{\n  \"schema_version\": 3,\n  \"active\": \"" + Slug() +
                         "\",\n"
                         "  \"profiles\": {\n    \"" +
                         Slug() +
                         "\": {\n"
                         "      \"base_url\": \"" +
                         Instance() +
                         "\",\n      \"enterprise\": true,\n"
                         "      \"product_name\": \"Acme Agents\",\n"
                         "      \"dashboard_base_url\": \"https://app.acme.test\",\n"
                         "      \"oauth_client_id\": \"acme-cli\",\n"
                         "      \"default_org_id\": \"org_acme\",\n      \"orgs\": {\n"
                         "        \"org_acme\": {\n          \"org_name\": \"Acme\",\n"
                         "          \"api_key\": \"" +
                         kApiKey +
                         "\",\n"
                         "          \"key_id\": \"key_7\",\n"
                         "          \"expires_at\": \"2030-01-01T00:00:00Z\"\n        }\n      }\n"
                         "    },\n    \"kestal-network\": {\n      \"enterprise\": false,\n"
                         "      \"orgs\": {}\n    }\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / ".env"));

  // whoami and a later login without URL find the same deployment.
  EXPECT_NE(Run({"whoami"}).out.find("  Org:      Acme\n"), std::string::npos);
  // The profile's deployment comes before KESTAL_BACKEND_URL here.
  const Outcome again =
      Login({.args = {"--no-write-env"}, .env = {{"KESTAL_BACKEND_URL", "http://127.0.0.1:9"}}});
  ASSERT_EQ(again.status, 0) << again.err;
  // Succeeding under the same profile name shows that the stored address was used, since the
  // variable points at another port.
  EXPECT_NE(again.out.find("(profile: " + Slug() + ")"), std::string::npos);
  // One exchange for each of the two logins: the second runs the whole browser flow again and does
  // not reuse the stored key.
  EXPECT_EQ(backend_.requests("/api/auth/oauth2/token").size(), 2u);
  EXPECT_EQ(backend_.requests("/api/v1/cli-config").size(), 2u);

  // A profile named on the command line that does not exist yet has no deployment to reuse.
  const Outcome named = Login({.args = {"--profile", "second", "--no-write-env"}});
  EXPECT_EQ(named.status, 1);
  // Only the end is compared, because other lines may come before the error.
  EXPECT_TRUE(
      named.err.ends_with("Error: login failed: instance URL/KESTAL_BACKEND_URL must be set\n"))
      << named.err;
}

// Twenty connections are reset before the real callback arrives. Writing to a reset socket fails
// and can raise SIGPIPE, which by default ends the process, so the callback server has to survive
// that and go on accepting.
TEST_F(LoginTest, CallbackServerOutlivesPeersThatHangUp) {
  // Replaces the opener installed by SetUp. Its zero linger time makes close() send a reset
  // instead of an orderly end.
  WriteTool("xdg-open", kAbandoningBrowserScript);
  const Outcome o = Login({.args = {Instance() + "/", "--no-write-env"}, .stdin_data = ""});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(home_.Read("callback-page").find("You're logged in to Kestal"), std::string::npos);
  // Requests for other paths must not count as the callback or set off an exchange of their own.
  EXPECT_EQ(backend_.requests("/api/auth/oauth2/token").size(), 1u);
}

// The question is asked only when no flag decides and standard input is a character device. A pipe
// gets neither question nor file, even if it holds "y".
TEST_F(LoginTest, WriteEnvDependsOnFlagsAndTheTerminal) {
  struct Case {
    std::string name;
    Invocation inv;
    // Whether the question must appear in the output; tested apart from the file, since
    // --write-env writes without asking.
    bool prompt;
    bool written;
  };
  const Case cases[] = {
      {"pipe: no prompt, untouched", {.args = {Instance()}, .stdin_data = "y\n"}, false, false},
      {"character device: prompt, end of input means yes",
       {.args = {Instance()}, .stdin_null = true},
       true,
       true},
      {"terminal answers no",
       {.args = {Instance()}, .pty = true, .keys = {{"(Y/n): ", "n\r"}}},
       true,
       false},
      {"--write-env without a prompt", {.args = {Instance(), "--write-env"}}, false, true},
      {"--no-write-env on a terminal",
       {.args = {Instance(), "--no-write-env"}, .pty = true},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one work directory, so a file left by an earlier row would spoil both the
    // "untouched" check and the "created" message.
    std::filesystem::remove(work_.path() / ".env");
    const Outcome o = Login(c.inv);
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    ExpectNoSecret(o);
    EXPECT_EQ(o.out.find("Write KESTAL_API_KEY to project .env? (Y/n): ") != std::string::npos,
              c.prompt);
    // With no file the read has to give "", which is how the rows that write nothing pass.
    EXPECT_EQ(work_.Read(".env"), c.written ? std::string("KESTAL_API_KEY=") + kApiKey + "\n" : "");
    if (c.written) {
      EXPECT_NE(o.out.find(".env created with KESTAL_API_KEY\n"), std::string::npos);
    }
  }
}

TEST_F(LoginTest, ApiKeyLoginLooksUpItsOrganization) {
  backend_.Route("GET", "/api/v1/registry/publish-context",
                 FakeResponse{200, R"({"orgId":"org_pc","orgName":"From Context"})"});
  // The target directory is made before the login that writes into it.
  std::filesystem::create_directory(work_.path() / "agent");
  const Outcome o = Login({.args = {Instance(), "--api-key", kApiKey, "--write-env", "--dir",
                                    "./agent/", "--profile", "acme"}});
  ASSERT_EQ(o.status, 0) << o.err;
  ExpectNoSecret(o);
  // The directory given as "./agent/" is shown in its normalized form, agent/.env.
  EXPECT_EQ(o.out,
            "✓ Logged in to Acme Agents (profile: acme)\n  API key: sk_liv...def\n"
            "  agent/.env created with KESTAL_API_KEY\n");
  EXPECT_EQ(work_.Read("agent/.env"), std::string("KESTAL_API_KEY=") + kApiKey + "\n");
  const auto pc = backend_.requests("/api/v1/registry/publish-context");
  ASSERT_EQ(pc.size(), 1u);
  // The key being logged in with also authorizes the lookup of its own organization.
  EXPECT_EQ(pc[0].Header("authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(pc[0].Header("kestal-protocol-version"), "2026-05-01");
  EXPECT_NE(Store().find("\"default_org_id\": \"org_pc\""), std::string::npos);
  // No token exchange took place, so the key given on the command line was used as it is.
  EXPECT_TRUE(backend_.requests("/api/auth/oauth2/token").empty());

  // With stdin, through KESTAL_PROFILE, CRLF line end.
  const Outcome piped = Login({.args = {Instance(), "--api-key-stdin"},
                               .env = {{"KESTAL_PROFILE", "piped"}},
                               .stdin_data = std::string(kApiKey) + "\r\n"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The profile name can come from the environment as well as from --profile.
  EXPECT_NE(piped.out.find("(profile: piped)"), std::string::npos);
  EXPECT_NE(Store().find(std::string("\"api_key\": \"") + kApiKey + "\""), std::string::npos);
}

// Runs the same login twice on one file: the first run fills the empty key and tightens the mode,
// the second finds the mode already right.
TEST_F(LoginTest, WritingTheKeyMakesTheEnvFileTheOwnersAlone) {
  backend_.Route("GET", "/api/v1/registry/publish-context",
                 FakeResponse{200, R"({"orgId":"org_pc","orgName":"From Context"})"});
  // As a scaffolded project has it: readable by all, the key still empty.
  const auto env =
      work_.Write("agent/.env", "A=1\nKESTAL_API_KEY=\n", std::filesystem::perms(0644));
  const Invocation inv{.args = {Instance(), "--api-key", kApiKey, "--write-env", "--dir", "agent"}};
  const std::string logged_in =
      "✓ Logged in to Acme Agents (profile: " + Slug() + ")\n  API key: sk_liv...def\n";
  Outcome o = Login(inv);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, logged_in +
                       "  agent/.env updated with KESTAL_API_KEY\n"
                       "  (.env permissions set to 0600: it holds a secret)\n");
  // The empty entry is filled in place: the other line stays, and no second KESTAL_API_KEY line is
  // added.
  EXPECT_EQ(work_.Read("agent/.env"), std::string("A=1\nKESTAL_API_KEY=") + kApiKey + "\n");
  EXPECT_EQ(testing::FileMode(env), 0600);

  // Already the owner's alone: nothing more to say.
  o = Login(inv);
  ASSERT_EQ(o.status, 0) << o.err;
  // The file is still reported as updated; only the note about permissions disappears, as the mode
  // did not change.
  EXPECT_EQ(o.out, logged_in + "  agent/.env updated with KESTAL_API_KEY\n");
  EXPECT_EQ(testing::FileMode(env), 0600);
}

// A key whose organization cannot be found must not be saved, so the login fails before the store
// is created at all.
TEST_F(LoginTest, UnknownOrganizationStoresNothing) {
  backend_.Route("GET", "/api/v1/registry/publish-context", FakeResponse{401, "{}"});
  const Outcome o = Login({.args = {Instance(), "--api-key", kApiKey}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: could not determine the organization for this API key from " +
                       Instance() +
                       " — the key was not stored; verify the key is valid and the "
                       "instance URL is correct, then retry\n");
  ExpectNoSecret(o);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config/kestal/contexts.json"));
}

TEST_F(LoginTest, ProvidersAndPartnerLogins) {
  Outcome o = Login({.args = {"--provider", "github"}});
  EXPECT_EQ(o.err,
            "Error: unknown provider \"github\" — must be one of: kestal, cloudflare, vercel, "
            "netlify\n");
  // A wrong provider name is refused before anything is sent to the backend.
  EXPECT_TRUE(backend_.requests().empty());

  // Each partner setting is a bare origin; the check path is the CLI's own, and the fake
  // answers nothing else.
  struct Partner {
    std::string provider, env_var, check_path, display;
  };
  // Vercel is missing here because its login is tested below with a token from the environment.
  const Partner partners[] = {
      {"netlify", "KESTAL_NETLIFY_API_URL", "/api/v1/user", "Netlify"},
      {"cloudflare", "KESTAL_CLOUDFLARE_API_URL", "/client/v4/accounts", "Cloudflare"},
  };
  for (const auto& p : partners) {
    SCOPED_TRACE(p.provider);
    // A new server for each row keeps the request count below to this partner alone.
    FakeServer partner;
    partner.Route("GET", p.check_path, FakeResponse{200, "{}"});
    // The blanks around the token must be trimmed: "  netlify-secret-token \n" is sent and stored
    // as netlify-secret-token.
    o = Login({.args = {"--provider", p.provider},
               .env = {{p.env_var, partner.url()}},
               .stdin_data = "  " + p.provider + "-secret-token \n"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Text may come before this on the same output, so only the ending is fixed.
    EXPECT_TRUE(o.out.ends_with(": Logged in to " + p.display + "\n")) << o.out;
    EXPECT_EQ(o.out.find("secret-token"), std::string::npos);
    ASSERT_EQ(partner.requests().size(), 1u);
    EXPECT_EQ(partner.requests(p.check_path).at(0).Header("authorization"),
              "Bearer " + p.provider + "-secret-token");
    EXPECT_NE(home_.Read(".config/kestal/credentials.json")
                  .find("\"access_token\": \"" + p.provider + "-secret-token\""),
              std::string::npos);
  }

  o = Login({.args = {"--provider", "vercel"}, .env = {{"VERCEL_TOKEN", "vc-env-token"}}});
  EXPECT_EQ(o.out, "Logged in to Vercel\n");
  // A token taken from VERCEL_TOKEN is not copied to disk. The file does exist by now, holding the
  // two partners saved in the loop.
  EXPECT_EQ(home_.Read(".config/kestal/credentials.json").find("vercel"), std::string::npos);
}

// Logout removes the key but keeps the address, so the next login needs no URL.
TEST_F(LoginTest, LoginAfterLogoutReturnsToTheDeployment) {
  backend_.Route("GET", "/api/v1/registry/publish-context",
                 FakeResponse{200, R"({"orgId":"org_pc","orgName":"From Context"})"});
  ASSERT_EQ(Login({.args = {Instance(), "--api-key", kApiKey}}).status, 0);
  const Outcome out = Run({"logout"});
  ASSERT_EQ(out.status, 0) << out.err;
  ExpectNoSecret(out);
  EXPECT_EQ(Store().find(kApiKey), std::string::npos);

  const Outcome back = Login({.args = {"--api-key", kApiKey}});
  ASSERT_EQ(back.status, 0) << back.err;
  // The same profile name shows that the login went back to the remembered deployment.
  EXPECT_EQ(back.out, "✓ Logged in to Acme Agents (profile: " + Slug() +
                          ")\n"
                          "  API key: sk_liv...def\n");
  EXPECT_NE(Store().find(std::string("\"api_key\": \"") + kApiKey + "\""), std::string::npos);
  // Both logins looked the organization up; the second did not rely on what the first had learned.
  EXPECT_EQ(backend_.requests("/api/v1/registry/publish-context").size(), 2u);
}

TEST_F(LoginTest, ParallelLoginsKeepEveryProfile) {
  // Pairs of logins into different profiles, all started at once: each one's profile and
  // key must survive the others' rewrites of the store.
  // The organization lookups are answered in pairs, so that two logins reach their write of
  // the store together.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The handler holds references to locals of this test. That works because Run returns only after
  // the script has waited for every login, so no login is still asking when they go out of scope.
  backend_.Route("GET", "/api/v1/registry/publish-context", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    const int me = ++arrived;
    // Wakes all waiters, since several odd arrivals may be waiting for different counts.
    cv.notify_all();
    // Odd arrivals wait for the next one and even ones pass at once: number 3 waits until 4 have
    // arrived, while number 4 needs 4 and goes on. The two-second limit lets a request without a
    // partner be answered instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return arrived >= me + me % 2; });
    return FakeResponse{200, R"({"orgId":"org_pc","orgName":"From Context"})"};
  });
  constexpr int kPairs = 10;
  // Starts 2 * PAIRS logins in the background, then waits for each by its process id, so every
  // single exit status is counted.
  const std::string script = R"(
pids=()
for n in $(seq 0 $((2 * PAIRS - 1))); do
  "$KESTAL" --profile "c$n" login "$INSTANCE" --api-key "sk_live_parallel_key_$n" \
    --no-write-env >/dev/null 2>>"$HOME/errors" &
  pids+=($!)
done
fails=0
for pid in "${pids[@]}"; do wait "$pid" || fails=$((fails + 1)); done
echo "failed=$fails"
)";
  // Runs bash instead of kestal and bypasses Login(), so the client id has to be passed here.
  const Outcome o = Run({.args = {"-c", script},
                         .env = {{"KESTAL", KestalBinary()},
                                 {"INSTANCE", Instance()},
                                 {"PAIRS", std::to_string(kPairs)},
                                 {"KESTAL_CLI_CLIENT_ID", "build-client"}},
                         .program = "/bin/bash"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The script ends with echo and exits with 0 even when logins fail, so the printed count is the
  // real check.
  EXPECT_EQ(o.out, "failed=0\n") << home_.Read("errors");
  const auto store = nlohmann::json::parse(Store());
  for (int n = 0; n < 2 * kPairs; ++n) {
    const std::string name = "c" + std::to_string(n);
    SCOPED_TRACE(name);
    // Must stop the test on failure: store is const, and reading a missing key from a const JSON
    // object is undefined.
    ASSERT_TRUE(store["profiles"].contains(name));
    EXPECT_EQ(store["profiles"][name]["orgs"]["org_pc"]["api_key"],
              "sk_live_parallel_key_" + std::to_string(n));
  }
  // No lock or temporary file may remain beside the store.
  EXPECT_EQ(testing::ListDir(home_.path() / ".config/kestal"),
            std::vector<std::string>{"contexts.json"});
}

}  // namespace
}  // namespace kestal::e2e
