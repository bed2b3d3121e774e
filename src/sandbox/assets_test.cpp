// The asset host: the widget at the address generated pages use, sign-in for this
// backend's registered agents only, and tasks answered with their request parts.
#include "sandbox/assets.h"

#include <gtest/gtest.h>

#include "sandbox/sandbox.h"
#include "support/clock.h"
#include "support/resources.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

using nlohmann::json;

// Has no routes and no environment. It only provides a fixed origin, the one address the sign-in
// cases below expect the host to accept as backendBaseUrl.
class FixedOrigin final : public Service {
 public:
  FixedOrigin() : Service(ServiceDeps{}) { SetOrigin("http://127.0.0.1:2001"); }
  [[nodiscard]] std::string_view Name() const override { return "backend"; }
  void AddRoutes(Routes& /*routes*/) override {}
  [[nodiscard]] EnvVars Environment() const override { return {}; }
};

class AssetHostTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so host_ and routes_ are ready although they are declared
  // further down.
  AssetHostTest() { host_.AddRoutes(routes_); }

  Response Send(const std::string& method, const std::string& path, const json& body,
                const std::string& token = "") const {
    Request r;
    r.method = method;
    r.path = path;
    // A null body is sent as empty text; dump() would turn it into the four characters "null".
    r.body = body.is_null() ? "" : body.dump();
    if (!token.empty()) {
      r.headers.emplace("authorization", "Bearer " + token);
    }
    return routes_.Dispatch(r);
  }

  std::string SignIn(const json& agents) const {
    // The trailing slash is deliberate: the origin has none, yet the sign-in must still give 201.
    const Response res = Send("POST", "/embed/sessions",
                              {{"agents", agents}, {"backendBaseUrl", "http://127.0.0.1:2001/"}});
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).value("token", "");
  }

  FixedOrigin backend_;
  // Declared after backend_, since members are built in declaration order and the host's
  // constructor is given backend_.
  AssetHost host_{ServiceDeps{}, backend_,
                  [](std::string_view agent) { return agent == "echo" || agent == "chat"; }};
  Routes routes_;
};

TEST_F(AssetHostTest, ServesTheWidgetVersionThePageAsksFor) {
  const std::string version(support::FindResource("widget_version").value_or(""));
  ASSERT_FALSE(version.empty());
  const std::string path = AssetHost::WidgetPath();
  // Only the first line of the resource counts: "1.2.0\n" gives "/embed/auth.1.2.0.min.js".
  // Without a newline, find returns npos and the whole text is used.
  EXPECT_EQ(path, "/embed/auth." + version.substr(0, version.find('\n')) + ".min.js");
  const Response res = Send("GET", path, nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(res.body.find("window.KestalAuth"), std::string::npos);
}

TEST_F(AssetHostTest, SignInIsForThisBackendAndKnownAgentsOnly) {
  // The second case mixes a known and an unknown agent, so one unknown name must refuse the whole
  // sign-in. The last two cover an empty agent list and a missing one.
  const struct {
    json body;
    int status;
    const char* code;
  } refused[] = {
      {{{"agents", {"echo"}}, {"backendBaseUrl", "https://api.example.com"}},
       400,
       "UnknownBackend"},
      {{{"agents", {"echo", "ghost"}}, {"backendBaseUrl", "http://127.0.0.1:2001"}},
       404,
       "AgentNotFound"},
      {{{"agents", json::array()}, {"backendBaseUrl", "http://127.0.0.1:2001"}}, 400, "BadRequest"},
      {{{"backendBaseUrl", "http://127.0.0.1:2001"}}, 400, "BadRequest"},
  };
  for (const auto& c : refused) {
    const Response res = Send("POST", "/embed/sessions", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(json::parse(res.body)["error"]["code"], c.code) << c.body;
    // Compares the whole header map, so an extra header fails too. Without this header a page on
    // another origin could not read the error.
    EXPECT_EQ(res.headers, (decltype(res.headers){{"Access-Control-Allow-Origin", "*"}}));
  }
  EXPECT_FALSE(SignIn({"echo", "chat"}).empty());
}

TEST_F(AssetHostTest, TasksEchoTheirRequestPartsForTheSignedInAgents) {
  const json task{{"agentName", "echo"},
                  {"taskKind", "request"},
                  {"requestParts", {{{"partId", "text"}, {"text", "hi <b>"}}}}};
  EXPECT_EQ(Send("POST", "/embed/tasks", task).status, 401);
  // This token is valid but covers only "chat", so the "echo" task must give 403, not the 401 of a
  // missing token.
  const std::string only_chat = SignIn({"chat"});
  EXPECT_EQ(Send("POST", "/embed/tasks", task, only_chat).status, 403);

  const std::string token = SignIn({"echo"});
  const Response res = Send("POST", "/embed/tasks", task, token);
  ASSERT_EQ(res.status, 200) << res.body;
  const json answer = json::parse(res.body);
  EXPECT_EQ(answer["state"], "completed");
  // Must stop the test on failure, because answer is const and indexing an empty array would be
  // undefined.
  ASSERT_EQ(answer["artifacts"].size(), 1u);
  EXPECT_EQ(answer["artifacts"][0]["mimeType"], "application/json");
  // The artifact's data is a JSON text inside the JSON answer, hence the second parse. The
  // comparison ignores key order.
  EXPECT_EQ(json::parse(answer["artifacts"][0]["data"].get<std::string>()), task);

  EXPECT_EQ(Send("DELETE", "/embed/sessions", nullptr, token).status, 204);
  // The token that worked above must now count as no sign-in at all: 401, not 403.
  EXPECT_EQ(Send("POST", "/embed/tasks", task, token).status, 401);
}

}  // namespace
}  // namespace kestal::sandbox
