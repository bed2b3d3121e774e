// Endpoint and credential resolution chains.
#include "platform/resolve.h"

#include <sstream>

#include <gtest/gtest.h>

#include "identity/credentials.h"
#include "platform/remote_config.h"
#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::platform {
namespace {

using namespace std::chrono_literals;
using identity::profiles::OrgKey;
using identity::profiles::Profile;
using testing::FakeResponse;
using testing::FakeServer;
using testing::TestContext;

// Checks each resolution chain with tables whose rows set some sources and leave others empty, so
// the winner shows the precedence. Every row builds a new context, because the remote
// configuration is remembered per context and warnings pile up in its error output. The remote
// document comes from a fake server or from a local address expected to refuse the connection,
// which triggers the warning path. Its values differ from those of the other sources, so a result
// identifies where it came from. Profiles and legacy credentials are written through the identity
// functions and read back by the code under test.
constexpr const char* kRemoteDoc =
    R"({"api":{"baseUrl":"https://remote.example.com","clientId":"remote-client"}})";

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() { server_.Route("GET", "/cdm.json", FakeResponse{200, kRemoteDoc}); }

  // A fresh context whose remote configuration is served (or not) by the fake.
  std::unique_ptr<TestContext> NewContext(bool remote_up) {
    // Build defaults are emptied below so that they cannot end a chain before the remote
    // configuration; a test that wants one sets it afterwards.
    auto tc = std::make_unique<TestContext>();
    tc->env().Set("KESTAL_CDM_URL", remote_up ? server_.url() + "/cdm.json"
                                              : std::string("http://127.0.0.1:9/cdm.json"));
    // The resolvers read the origins and not this variable, so its value is copied across after it
    // is set.
    tc->ctx().origins.remote_config_override = tc->env().Get("KESTAL_CDM_URL");
    tc->ctx().origins.default_backend = "";
    tc->ctx().origins.default_client_id = "";
    tc->ctx().origins.webapp = "https://app.kestal.example";
    return tc;
  }

  // Stores the profile as "acme"; the tests rely on it then being the active one. The return type
  // is void because ASSERT_TRUE needs that, and a failure leaves just this helper, not the calling
  // test.
  static void UseProfile(TestContext& tc, const Profile& p) {
    ASSERT_TRUE(identity::profiles::Upsert(tc.ctx().dirs, "acme", p, true));
  }

  static OrgKey Key(std::string api_key, support::Clock::TimePoint expires) {
    return OrgKey{"Org", std::move(api_key), "kid", support::Time::FromTimePoint(expires)};
  }

  FakeServer server_;
};

// Turns the source into text so that a failed comparison prints a name. The switch has no default
// label, which lets compilers warn when an enumerator is added but not handled; "?" covers values
// outside the enumeration.
const char* SourceName(BackendSource s) {
  switch (s) {
    case BackendSource::kExplicit:
      return "explicit";
    case BackendSource::kEnvironment:
      return "environment";
    case BackendSource::kProfile:
      return "profile";
    case BackendSource::kBuildDefault:
      return "build default";
    case BackendSource::kFallback:
      return "fallback";
  }
  return "?";
}

TEST_F(ResolveTest, BackendChains) {
  struct Case {
    const char* name;
    // Unset and blank are different inputs: nullptr leaves the variable alone, while "  " reaches
    // the offline chain as a value.
    const char* env;           // KESTAL_BACKEND_URL, nullptr = unset
    // An empty string still stores a profile, one without base_url, so the chain has to move past
    // it.
    const char* profile_base;  // nullptr = no profile of our own
    const char* build_default;
    bool remote_up;
    const char* explicit_value;
    const char* offline;  // resolveBackendURLOffline
    const char* backend;  // resolveBackendURL
    const char* webapp;   // resolveWebappBackend(explicit, "https://fallback.example/")
    const char* source;
    // Lines expected in the error output after all three calls together. resolveBackendURL is the
    // one that may add to it.
    int warnings;
  };
  const Case cases[] = {
      {"environment beats profile", "https://b.example.com/", "https://p.example.com", "", false,
       "", "https://b.example.com/", "https://b.example.com/", "https://b.example.com",
       "environment", 0},
      {"explicit beats everything", "https://b.example.com", "https://p.example.com", "", false,
       " https://x.example.com// ", "https://b.example.com", "https://b.example.com",
       "https://x.example.com", "explicit", 0},
      {"profile", nullptr, "https://p.example.com/", "https://d.example.com", false, "",
       "https://p.example.com/", "https://p.example.com/", "https://p.example.com", "profile", 0},
      {"build default", nullptr, "", "https://d.example.com/", false, "", "https://d.example.com/",
       "https://d.example.com/", "https://d.example.com", "build default", 0},
      {"remote configuration", nullptr, "", "", true, "", "", "https://remote.example.com",
       "https://fallback.example", "fallback", 0},
      {"nothing reachable warns once", nullptr, "", "", false, "", "", "",
       "https://fallback.example", "fallback", 1},
      {"blank environment is used as is offline but skipped for web pages", "  ", nullptr, "",
       false, "", "  ", "  ", "https://fallback.example", "fallback", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = NewContext(c.remote_up);
    if (c.env != nullptr) {
      tc->env().Set("KESTAL_BACKEND_URL", c.env);
      tc->ctx().origins.backend_override = tc->env().Get("KESTAL_BACKEND_URL");
    }
    if (c.profile_base != nullptr) {
      Profile p;
      p.base_url = c.profile_base;
      UseProfile(*tc, p);
    }
    tc->ctx().origins.default_backend = c.build_default;
    // Called before resolveBackendURL, so the offline answer cannot benefit from a configuration
    // loaded earlier.
    EXPECT_EQ(resolveBackendURLOffline(tc->ctx()), c.offline);
    EXPECT_EQ(resolveBackendURL(tc->ctx()), c.backend);
    auto web = resolveWebappBackend(tc->ctx(), c.explicit_value, "https://fallback.example/");
    ASSERT_TRUE(web) << web.error().what();
    EXPECT_EQ(web->url, c.webapp);
    EXPECT_STREQ(SourceName(web->source), c.source);
    const std::string warning = "Warning: failed to fetch remote config: CDM config fetch failed: ";
    if (c.warnings == 0) {
      EXPECT_EQ(tc->err(), "");
    } else {
      const std::string err = tc->err();
      EXPECT_TRUE(err.starts_with(warning)) << err;
      // Each warning ends in one newline, so counting newlines counts warnings.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.warnings);
    }
  }
}

TEST_F(ResolveTest, OnlyWebappChainReportsProfileErrors) {
  auto tc = NewContext(true);
  tc->ctx().origins.default_backend = "https://d.example.com";
  // Names a profile that does not exist, which makes the active profile lookup fail instead of
  // coming back empty.
  tc->env().Set("KESTAL_PROFILE", "missing");
  // The same failure is swallowed here and the chain goes on to the build default.
  EXPECT_EQ(resolveBackendURLOffline(tc->ctx()), "https://d.example.com");
  auto web = resolveWebappBackend(tc->ctx(), "", "");
  ASSERT_FALSE(web);
  EXPECT_TRUE(web.error().what().starts_with("resolve active profile: ")) << web.error().what();
  // Both wrappers must pass the profile error through and not turn it into an empty URL.
  EXPECT_FALSE(currentIntendedBackendURL(tc->ctx()));
  EXPECT_FALSE(resolveWebappURLs(tc->ctx(), "", ""));
  // An explicit value or the environment decides before the profile is read.
  EXPECT_TRUE(resolveWebappBackend(tc->ctx(), "https://x.example.com", ""));
}

TEST_F(ResolveTest, WebappURLs) {
  struct Case {
    const char* name;
    const char* backend_flag;
    const char* asset_flag;
    const char* profile_base;
    const char* asset_base;
    const char* backend;
  };
  const Case cases[] = {
      {"hosted web app origin for both", "", "", "", "https://app.kestal.example",
       "https://app.kestal.example"},
      {"asset flag is the backend fallback", "", " https://assets.example.com/ ", "",
       "https://assets.example.com", "https://assets.example.com"},
      {"backend flag is the asset base", "https://api.example.com/", "", "",
       "https://api.example.com", "https://api.example.com"},
      {"profile backend", "", "", "https://p.example.com/", "https://p.example.com",
       "https://p.example.com"},
      {"both flags", "https://api.example.com", "https://cdn.example.com/x/", "",
       "https://cdn.example.com/x", "https://api.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = NewContext(false);
    Profile p;
    p.base_url = c.profile_base;
    UseProfile(*tc, p);
    auto urls = resolveWebappURLs(tc->ctx(), c.backend_flag, c.asset_flag);
    ASSERT_TRUE(urls) << urls.error().what();
    EXPECT_EQ(urls->asset_base, c.asset_base);
    EXPECT_EQ(urls->backend, c.backend);
  }
  auto tc = NewContext(false);
  // No source has a value here, and that is a success with an empty URL, not an error.
  EXPECT_EQ(currentIntendedBackendURL(tc->ctx()).value(), "");
  // The fallback comes back with its slash, since trimming applies to the explicit value alone.
  EXPECT_EQ(resolveWebappAssetBase("  ", "fallback/"), "fallback/");
}

TEST_F(ResolveTest, AppBaseURL) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {"profile dashboard", {}, "https://app.example.com"},
      {"app base variable",
       {{"KESTAL_APP_BASE_URL", " https://a.example.com "}},
       "https://a.example.com"},
      {"blank app base falls to dashboard variable",
       {{"KESTAL_APP_BASE_URL", "  "}, {"KESTAL_DASHBOARD_URL", "https://d.example.com"}},
       "https://d.example.com"},
      {"same origin override keeps the profile dashboard",
       {{"KESTAL_BACKEND_URL", "https://API.example.com:443/"}},
       "https://app.example.com"},
      {"other origin override drops it", {{"KESTAL_BACKEND_URL", "https://api.example.org"}}, ""},
      {"unparseable override drops it", {{"KESTAL_BACKEND_URL", "https://exa mple.com"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = NewContext(false);
    Profile p;
    p.base_url = "https://api.example.com";
    p.dashboard_base_url = "https://app.example.com";
    UseProfile(*tc, p);
    for (const auto& [k, v] : c.env) {
      tc->env().Set(k, v);
    }
    // Done after the row's variables are set. Rows without a backend variable end up with an empty
    // override, which does not diverge from the profile.
    tc->ctx().origins.backend_override = tc->env().Get("KESTAL_BACKEND_URL");
    EXPECT_EQ(resolveAppBaseURL(tc->ctx()), c.expected);
  }
  // A profile without base_url diverges from any valid override.
  auto tc = NewContext(false);
  tc->env().Set("KESTAL_BACKEND_URL", "https://api.example.com");
  tc->ctx().origins.backend_override = tc->env().Get("KESTAL_BACKEND_URL");
  // An empty profile normalizes to "", which a valid override never equals.
  EXPECT_TRUE(backendOverrideDivergesFromProfile(tc->ctx(), Profile{}));
  tc->env().Set("KESTAL_BACKEND_URL", " ");
  tc->ctx().origins.backend_override = tc->env().Get("KESTAL_BACKEND_URL");
  // A blank override counts as unset, so it does not diverge even from a profile without a URL.
  EXPECT_FALSE(backendOverrideDivergesFromProfile(tc->ctx(), Profile{}));
}

TEST(NormalizedBaseURL, Table) {
  // The row with user information goes through each step: outer spaces, "user:pw@", "?q=1" and
  // "#f" disappear, and "/a//" shrinks to "/a". Port 80 goes under http but stays under https, and
  // "%20" in a path is not decoded. Text without both a scheme and a host gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Api.Example.COM:443/v1/", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://Host:80", "http://host"},
      {"https://host:80/", "https://host:80"},
      {" https://user:pw@host/a//?q=1#f ", "https://host/a"},
      {"https://host/a%20b/", "https://host/a%20b"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"not a url", ""},
      {"/just/a/path", ""},
      {"https://exa mple.com", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizedBaseURL(in), want);
  }
}

TEST_F(ResolveTest, ClientID) {
  struct Case {
    const char* name;
    const char* env;
    const char* build_default;
    bool remote_up;
    const char* expected;
    bool warns;
  };
  // The first two rows keep the remote configuration reachable, so "remote-client" would show up
  // if the order were wrong.
  const Case cases[] = {
      {"environment", "env-client", "build-client", true, "env-client", false},
      {"build default", "", "build-client", true, "build-client", false},
      {"remote configuration", "", "", true, "remote-client", false},
      {"unreachable remote configuration", "", "", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = NewContext(c.remote_up);
    // Three rows set the variable to an empty string, which must behave like an unset one.
    tc->env().Set("KESTAL_CLI_CLIENT_ID", c.env);
    tc->ctx().origins.default_client_id = c.build_default;
    EXPECT_EQ(resolveClientID(tc->ctx()), c.expected);
    // Compared with the flag in both directions, so an unexpected warning fails a row just as a
    // missing one does.
    EXPECT_EQ(tc->err().starts_with("Warning: failed to fetch remote config: "), c.warns)
        << tc->err();
  }
}

TEST_F(ResolveTest, APIKeys) {
  struct Case {
    const char* name;
    std::optional<Profile> profile;
    const char* legacy_key;  // nullptr = no legacy credential
    std::chrono::hours legacy_expires_in;
    // What activeProfileAPIKey returns; nullopt covers a missing, expired, empty or ambiguous key
    // alike.
    std::optional<std::string> profile_key;
    const char* loaded;  // loadCredentials: key or error text
    const char* optional;
  };
  // Profile keys get their expiry from this fixed instant before any context exists. The rows
  // therefore need the test clock to read later than 24 hours before it and earlier than one hour
  // after it.
  const auto base = std::chrono::system_clock::from_time_t(1'780'000'000);
  // The default organization's key is expired while the other one is valid, to show that the valid
  // one is not picked instead.
  Profile two_orgs_default_expired;
  two_orgs_default_expired.default_org_id = "o1";
  two_orgs_default_expired.orgs = identity::profiles::OrgKeys{{"o1", Key("sk_expired", base - 24h)},
                                                              {"o2", Key("sk_other", base + 24h)}};
  Profile default_ok = two_orgs_default_expired;
  default_ok.default_org_id = "o2";
  // Without default_org_id a single key is taken as the default; the profile with two keys below
  // has no such answer and yields none.
  Profile only_one;
  only_one.orgs = identity::profiles::OrgKeys{{"o9", Key("sk_only", base + 1h)}};
  Profile two_without_default;
  two_without_default.orgs = two_orgs_default_expired.orgs;
  // A default-constructed expiry time means that the key does not expire.
  Profile never_expires;
  never_expires.orgs = identity::profiles::OrgKeys{{"o1", OrgKey{"Org", "sk_forever", "", {}}}};
  Profile empty_key;
  empty_key.orgs = identity::profiles::OrgKeys{{"o1", OrgKey{"Org", "", "", {}}}};

  // The rows keep pointers from c_str(), so this string has to outlive the table.
  const std::string not_logged_in = "not logged in — run 'kestal login' first";
  // Two rows separate the error texts: with no legacy credential the user is told to log in, and
  // with an expired one that the key has expired. In the row where both sources hold a key,
  // loading gives "sk_other" while the legacy lookup still gives "sk_legacy".
  const Case cases[] = {
      {"expired default falls back to legacy", two_orgs_default_expired, "sk_legacy", 1h,
       std::nullopt, "sk_legacy", "sk_legacy"},
      {"default org key", default_ok, nullptr, 0h, "sk_other", "sk_other", ""},
      {"profile key beats legacy", default_ok, "sk_legacy", 1h, "sk_other", "sk_other",
       "sk_legacy"},
      {"only key", only_one, nullptr, 0h, "sk_only", "sk_only", ""},
      {"never expires", never_expires, nullptr, 0h, "sk_forever", "sk_forever", ""},
      {"ambiguous without default", two_without_default, nullptr, 0h, std::nullopt,
       not_logged_in.c_str(), ""},
      {"empty key", empty_key, nullptr, 0h, std::nullopt, not_logged_in.c_str(), ""},
      {"expired legacy", two_without_default, "sk_legacy", -1h, std::nullopt,
       "API key has expired — run 'kestal login' to create a new one", ""},
      {"nothing at all", std::nullopt, nullptr, 0h, std::nullopt, not_logged_in.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = NewContext(false);
    if (c.profile) {
      UseProfile(*tc, *c.profile);
    }
    if (c.legacy_key != nullptr) {
      identity::auth::ProviderEntry entry;
      entry.api_key = c.legacy_key;
      // Counted from the context's clock, so -1h is already expired when the lookup runs.
      entry.expires_at = support::Time::FromTimePoint(tc->clock().Now() + c.legacy_expires_in);
      auto path = identity::auth::CredentialsPath(tc->ctx().dirs);
      ASSERT_TRUE(path);
      ASSERT_TRUE(
          identity::auth::SetProviderCredential(*path, identity::auth::kPlatformProvider, entry));
    }
    EXPECT_EQ(activeProfileAPIKey(tc->ctx()), c.profile_key);
    auto loaded = loadCredentials(tc->ctx());
    // Folds key and error text into one string, so a single column can hold either outcome.
    EXPECT_EQ(loaded ? *loaded : loaded.error().what(), c.loaded);
    EXPECT_EQ(optionalCredentials(tc->ctx()), c.optional);
    // The expected value follows from the other columns: the profile key if there is one,
    // otherwise the legacy result, which is "" when nothing is usable.
    EXPECT_EQ(OptionalAPIKey(tc->ctx()), c.profile_key.value_or(c.optional));
  }
}

TEST(TrimURL, RemovesSpaceThenEveryTrailingSlash) {
  // Space has to go first, because the slashes are not at the end until the blank and the newline
  // after them are removed.
  EXPECT_EQ(trimURL("  https://a.example/x// \n"), "https://a.example/x");
  // The slash before " y" is not at the end, so it stays, as does the inner space.
  EXPECT_EQ(trimURL("https://a.example/x/ y"), "https://a.example/x/ y");
  EXPECT_EQ(trimURL("///"), "");
}

}  // namespace
}  // namespace kestal::platform
