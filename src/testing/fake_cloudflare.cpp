// The happy path of a Cloudflare Pages direct upload.
#include "testing/fake_cloudflare.h"

#include <nlohmann/json.hpp>

namespace kestal::testing {

// Registers canned JSON answers for the calls of a Pages direct upload, from account lookup to
// deployment status. The answers are fixed when the routes are set up, except for the
// missing-asset check, which is computed from the request. The deployment id links two routes: the
// creation answer names it, and the status path contains it, so they must change together.
void RouteFakeCloudflare(FakeServer& server, const std::string& account, const std::string& project,
                         const std::string& subdomain) {
  const std::string base = "/client/v4";
  const std::string proj = base + "/accounts/" + account + "/pages/projects/" + project;
  const auto json = [](const nlohmann::json& body) { return FakeResponse{200, body.dump()}; };
  // The extra brace level matters: it makes result an array holding one account object, where the
  // project answer below has a plain object.
  server.Route("GET", base + "/accounts",
               json({{"success", true}, {"result", {{{"id", account}}}}}));
  server.Route("GET", proj, json({{"result", {{"subdomain", subdomain}}}}));
  server.Route("GET", proj + "/upload-token", json({{"result", {{"jwt", "the-jwt"}}}}));
  // A handler rather than a fixed body, because the answer echoes the request's own hashes. A body
  // that is not JSON, or has no "hashes", makes the parser throw.
  server.Route("POST", base + "/pages/assets/check-missing", [](const RecordedRequest& r) {
    // Nothing is known yet: every hash asked about is missing.
    const auto hashes = nlohmann::json::parse(r.body).at("hashes");
    return FakeResponse{200, nlohmann::json{{"success", true}, {"result", hashes}}.dump()};
  });
  server.Route("POST", base + "/pages/assets/upload", json({{"success", true}}));
  server.Route("POST", base + "/pages/assets/upsert-hashes", json({{"success", true}}));
  server.Route("POST", proj + "/deployments",
               json({{"success", true}, {"result", {{"id", "d1"}}}}));
  server.Route(
      "GET", proj + "/deployments/d1",
      json({{"success", true},
            {"result",
             {{"id", "d1"}, {"latest_stage", {{"name", "deploy"}, {"status", "success"}}}}}}));
}

}  // namespace kestal::testing
