// Remote deployment configuration (cache, fetch, once per process) and cli-config.
#include "platform/remote_config.h"

#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using testing::TestContext;

// Runs the loader against a fake HTTP server and checks three things side by side: the record
// returned, the requests the server saw, and the cache file on disk. The fixture makes the server
// the default document location, so an unchanged request count proves that the cache answered.
// Cache age is set through the file's modification time, measured from the test context's clock.
// Nearly all cases call LoadRemoteConfig, because GetRemoteConfig keeps its first result for a
// context and would hide later loads. The cli-config test at the end uses no cache and counts
// requests for the same reason.
constexpr const char* kDoc =
    R"({"playground":{"publishKey":"pp","subscribeKey":"ps"},"network":{"publishKey":"np"},)"
    R"("api":{"baseUrl":"https://api.example.com","clientId":"cli-1"},"extra":1})";

// The cache file as written: record order, every key present, two-space indentation.
constexpr const char* kCachedDoc = R"({
  "playground": {
    "publishKey": "pp",
    "subscribeKey": "ps"
  },
  "network": {
    "publishKey": "np",
    "subscribeKey": ""
  },
  "api": {
    "baseUrl": "https://api.example.com",
    "clientId": "cli-1"
  }
})";

// Both values differ from those in kDoc, so a test can tell from the record alone whether the
// cache or the server supplied it. It also shows that a cache without the two keysets is still
// usable.
constexpr const char* kOldCache =
    R"({"api":{"baseUrl":"https://cached.example.com","clientId":"old"}})";

// Sends through libcurl after failing the first `failures` attempts; records every request.
class FlakyTransport final : public support::HttpTransport {
 public:
  explicit FlakyTransport(int failures) : failures_(failures) {}
  // The request is recorded before the failure check, so `sent` counts failed attempts too. With
  // failures = 1 the first call returns the error and the second goes out through real_.
  Expected<support::HttpResponse> Send(const support::HttpRequest& request) override {
    sent.push_back(request);
    if (failures_ > 0) {
      --failures_;
      return Fail("Get \"" + request.url + "\": connection refused");
    }
    return real_.Send(request);
  }
  std::vector<support::HttpRequest> sent;

 private:
  // Attempts still to be refused; it counts down to 0 and then each request is passed on.
  int failures_;
  support::CurlTransport real_;
};

class RemoteConfigTest : public ::testing::Test {
 protected:
  RemoteConfigTest() {
    // The document has an unknown "extra" key and no network.subscribeKey. Loading it must ignore
    // the first and turn the second into an empty string.
    server_.Route("GET", "/config.json", FakeResponse{200, kDoc});
    server_.Route("GET", "/other.json", FakeResponse{200, kDoc});
    // Setting the default location and leaving the override alone is what brings the cache into
    // play; an override changes the rules, as OverrideURLBypassesCache shows.
    tc_.ctx().origins.remote_config = server_.url() + "/config.json";
  }

  std::filesystem::path cache() { return RemoteConfigCachePath(tc_.ctx()); }

  // Writes the cache file with a modification time `age` before the context's clock.
  void WriteCache(std::string_view content, std::chrono::seconds age) {
    tc_.home().Write(".kestal/config.json", content, std::filesystem::perms(0600));
    // The file has to be written first and backdated afterwards, since writing sets its
    // modification time to the real current time. The age is taken from the context's clock, so
    // both sides of the freshness check use the same time base.
    const auto when = std::chrono::system_clock::to_time_t(tc_.clock().Now() - age);
    const struct utimbuf times { when, when };
    ASSERT_EQ(::utime(cache().c_str(), &times), 0);
  }

  FakeServer server_;
  TestContext tc_;
};

TEST_F(RemoteConfigTest, FreshCacheIsUsedWithoutARequest) {
  // Six days is inside the seven-day lifetime, so the file must be used as it stands.
  WriteCache(kOldCache, std::chrono::hours(24 * 6));
  auto config = LoadRemoteConfig(tc_.ctx());
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_EQ(config->api.base_url, "https://cached.example.com");
  EXPECT_EQ(config->api.client_id, "old");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RemoteConfigTest, UnusableCacheIsRefetchedAndRewritten) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
  };
  // The first case has valid content and fails on age alone, eight days against a limit of seven.
  // The other three have age 0, so their content must be what rules them out.
  const Case cases[] = {
      {"eight days old", kOldCache, std::chrono::hours(24 * 8)},
      {"not JSON", "{oops", 0s},
      {"no api.baseUrl", R"({"api":{"clientId":"x"}})", 0s},
      {"wrong type", R"({"api":{"baseUrl":5}})", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.content, c.age);
    // The server's request list grows across the loop, so each case checks the increase and not
    // the total.
    const size_t before = server_.requests().size();
    auto config = LoadRemoteConfig(tc_.ctx());
    ASSERT_TRUE(config) << config.error().what();
    EXPECT_EQ(config->api.base_url, "https://api.example.com");
    EXPECT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(tc_.home().Read(".kestal/config.json"), kCachedDoc);
  }
  // The rewritten file must still be readable and writable by its owner alone. The mask 0777 drops
  // the file type bits that st_mode also holds.
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A stale or broken cache is replaced silently; no case may print a warning.
  EXPECT_EQ(tc_.err(), "");
}

TEST_F(RemoteConfigTest, FirstFetchCreatesPrivateCache) {
  auto config = LoadRemoteConfig(tc_.ctx());
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_EQ(config->playground.subscribe_key, "ps");
  EXPECT_EQ(config->network.subscribe_key, "");
  struct stat st {};
  // No test code has created the state directory's cache file here, so the loader must make what
  // it needs and leave the directory closed to other users.
  ASSERT_EQ(::stat(tc_.ctx().dirs.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tc_.home().Read(".kestal/config.json"), kCachedDoc);
}

TEST_F(RemoteConfigTest, OverrideURLBypassesCache) {
  WriteCache(kOldCache, 0s);
  tc_.env().Set("KESTAL_CDM_URL", server_.url() + "/other.json");
  // The override is copied into the origins by hand, because the context already exists when the
  // variable is set.
  tc_.ctx().origins.remote_config_override = tc_.env().Get("KESTAL_CDM_URL");
  auto config = LoadRemoteConfig(tc_.ctx());
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_EQ(config->api.base_url, "https://api.example.com");
  EXPECT_EQ(server_.requests("/other.json").size(), 1u);
  EXPECT_EQ(tc_.home().Read(".kestal/config.json"), kOldCache);  // not rewritten

  // Naming the default location explicitly still refreshes the cache.
  tc_.env().Set("KESTAL_CDM_URL", server_.url() + "/config.json");
  // A fresh kOldCache is still on disk, so ending with kCachedDoc shows that an override skips the
  // cache read even when it names the default location. Just the write is allowed again.
  tc_.ctx().origins.remote_config_override = tc_.env().Get("KESTAL_CDM_URL");
  ASSERT_TRUE(LoadRemoteConfig(tc_.ctx()));
  EXPECT_EQ(tc_.home().Read(".kestal/config.json"), kCachedDoc);
}

TEST_F(RemoteConfigTest, FetchFailuresAreErrorsAndNothingIsCached) {
  struct Case {
    const char* name;
    FakeResponse response;
    const char* error_prefix;
  };
  // The 503 case carries a valid body on purpose: the status must decide before the body is looked
  // at. An empty baseUrl counts as a missing one.
  const Case cases[] = {
      {"missing baseUrl", {200, R"({"api":{"clientId":"x"}})"}, "CDM config missing api.baseUrl"},
      {"empty baseUrl", {200, R"({"api":{"baseUrl":""}})"}, "CDM config missing api.baseUrl"},
      {"status", {503, kDoc}, "CDM config fetch failed: HTTP 503"},
      {"not JSON", {200, "<html>"}, "CDM config parse failed: "},
      {"wrong type", {200, R"({"api":[]})"}, "CDM config parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("GET", "/config.json", c.response);
    const size_t before = server_.requests().size();
    auto config = LoadRemoteConfig(tc_.ctx());
    ASSERT_FALSE(config);
    // Parse errors are compared by prefix, so the test does not depend on the JSON parser's own
    // wording.
    EXPECT_TRUE(config.error().what().starts_with(c.error_prefix)) << config.error().what();
    EXPECT_EQ(server_.requests().size(), before + 1);  // a response is never retried
    EXPECT_FALSE(std::filesystem::exists(cache()));
  }
}

TEST_F(RemoteConfigTest, TransportFailureIsRetriedOnceAfterOneSecond) {
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    FlakyTransport flaky(failures);
    TestContext tc;
    Context ctx = tc.ctx();
    // Repeats the context's members in their declared order, with `flaky` in the transport's
    // place.
    Context with_flaky{ctx.io,      ctx.env,       ctx.clock,  ctx.dirs,     ctx.origins, flaky,
                       ctx.browser, ctx.processes, ctx.cancel, ctx.settings, ctx.services};
    with_flaky.origins.remote_config = server_.url() + "/config.json";
    const auto start = tc.clock().Now();
    auto config = LoadRemoteConfig(with_flaky);
    // One pause of exactly a second lies between the two attempts. With failures = 2 the second
    // attempt fails as well, and neither another pause nor a third attempt may follow.
    EXPECT_EQ(tc.clock().Now() - start, 1s);
    ASSERT_EQ(flaky.sent.size(), 2u);
    // The retry must carry the same settings as the first attempt, so both requests are checked.
    for (const auto& r : flaky.sent) {
      EXPECT_TRUE(r.http1_only);
      EXPECT_TRUE(r.proxy_from_env);
      EXPECT_EQ(r.timeout, 10s);
      EXPECT_TRUE(r.headers.empty());
    }
    if (failures == 1) {
      ASSERT_TRUE(config) << config.error().what();
      EXPECT_EQ(config->api.client_id, "cli-1");
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().what(), "CDM config fetch failed: Get \"" + server_.url() +
                                           "/config.json\": connection refused");
    }
  }
}

TEST_F(RemoteConfigTest, CacheWriteFailureOnlyWarns) {
  // A regular file named .kestal makes it impossible to create the directory, so the cache write
  // fails while the fetch works.
  tc_.home().Write(".kestal", "a file where the directory should be");
  auto config = LoadRemoteConfig(tc_.ctx());
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_TRUE(tc_.err().starts_with("Warning: failed to cache CDM config locally: ")) << tc_.err();
  EXPECT_TRUE(tc_.err().ends_with("\n"));
}

TEST_F(RemoteConfigTest, GetRunsOncePerContextEvenWhenCalledConcurrently) {
  server_.Route("GET", "/config.json", FakeResponse{503, ""});
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates. That is why no lock is needed.
  std::vector<std::string> errors(4);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = GetRemoteConfig(tc_.ctx());
      errors[i] = r ? "ok" : r.error().what();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The server would now answer with a good document, so an error from the next call can come from
  // nowhere but the stored result.
  server_.Route("GET", "/config.json", FakeResponse{200, kDoc});
  auto later = GetRemoteConfig(tc_.ctx());
  ASSERT_FALSE(later);  // the first result stays
  for (const auto& e : errors) {
    EXPECT_EQ(e, "CDM config fetch failed: HTTP 503");
  }
  // Four concurrent calls and one later call add up to a single request.
  EXPECT_EQ(server_.requests().size(), 1u);
  // Another context (another run) loads again.
  TestContext other;
  other.ctx().origins = tc_.ctx().origins;
  EXPECT_TRUE(GetRemoteConfig(other.ctx()));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST(CliConfig, FetchRules) {
  FakeServer server;
  TestContext tc;
  server.Route(
      "GET", "/ok/api/v1/cli-config",
      FakeResponse{
          200, R"({"enterprise":true,"productName":"Acme AI",)"
               R"("oauthClientId":"acme-cli","dashboardBaseUrl":"https://app.acme.test","x":[]})"});
  server.Route("GET", "/partial/api/v1/cli-config", FakeResponse{200, R"({"productName":"P"})"});
  server.Route("GET", "/broken/api/v1/cli-config", FakeResponse{500, "oops"});
  server.Route("GET", "/garbled/api/v1/cli-config", FakeResponse{200, "{"});

  // Both trailing slashes must go before the API path is added, or the request would miss the
  // route /ok/api/v1/cli-config.
  auto full = FetchCliConfig(tc.ctx(), server.url() + "/ok//");
  ASSERT_TRUE(full) << full.error().what();
  EXPECT_TRUE(full->enterprise);
  EXPECT_EQ(full->product_name, "Acme AI");
  EXPECT_EQ(full->oauth_client_id, "acme-cli");
  EXPECT_EQ(full->dashboard_base_url, "https://app.acme.test");
  const auto sent = server.requests("/ok/api/v1/cli-config");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("authorization"), "");

  auto partial = FetchCliConfig(tc.ctx(), server.url() + "/partial");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->enterprise);
  EXPECT_EQ(partial->product_name, "P");

  // All three reduce to an empty URL and must return without a request; the total checked below
  // confirms it.
  for (const std::string empty_url : {"", "/", "///"}) {
    auto none = FetchCliConfig(tc.ctx(), empty_url);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->enterprise);
    EXPECT_EQ(none->product_name, "");
  }
  auto missing = FetchCliConfig(tc.ctx(), server.url() + "/old");  // unrouted: 404
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->oauth_client_id, "");
  // The three requests are /ok, /partial and the 404 for /old.
  EXPECT_EQ(server.requests().size(), 3u);

  // Among error statuses, 404 is the one read as "no configuration"; a 500 is reported.
  EXPECT_EQ(FetchCliConfig(tc.ctx(), server.url() + "/broken").error().what(),
            "cli-config fetch failed: HTTP 500");
  EXPECT_TRUE(FetchCliConfig(tc.ctx(), server.url() + "/garbled")
                  .error()
                  .what()
                  .starts_with("cli-config parse failed: "));
  // Relies on nothing accepting connections on that local port. The message must name the full
  // request URL, not just the instance.
  EXPECT_TRUE(
      FetchCliConfig(tc.ctx(), "http://127.0.0.1:9")
          .error()
          .what()
          .starts_with("cli-config fetch failed: Get \"http://127.0.0.1:9/api/v1/cli-config\": "));
}

}  // namespace
}  // namespace kestal::platform
