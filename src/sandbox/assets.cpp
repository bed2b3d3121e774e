// The widget stand-in, its sessions and the echoing task endpoint.
#include "sandbox/assets.h"

#include "support/hash.h"
#include "support/random.h"
#include "support/resources.h"
#include "support/strings.h"

namespace kestal::sandbox {

using nlohmann::json;

namespace {

// Serves the widget script and a small sign-in and task API to pages on other origins. signIn
// checks the requested backend and agents, then stores the agent set in sessions_ under a new
// random token; task finds that set by the bearer token and echoes the request if the agent is in
// it, and signOut erases it. mu_ guards sessions_ and the task counter. The route handlers capture
// this, so the host has to outlive the routes. Refusals share one JSON form, an error object with
// a code and a message.
Response failure(int status, const std::string& code, const std::string& message) {
  return Response::Json(status, json{{"error", {{"code", code}, {"message", message}}}});
}

// Deployed pages live on other origins and call with JSON bodies and a bearer token.
Response crossOrigin(Response res) {
  // AddRoutes applies this to refusals as well; without the header a browser would hide even the
  // error body from the page.
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return res;
}

std::string withoutTrailingSlash(std::string url) {
  while (url.ends_with('/')) {
    url.pop_back();
  }
  return url;
}

}  // namespace

std::string AssetHost::WidgetPath() {
  // Trimming keeps a line break at the end of the resource out of the path: "1.2\n" gives
  // "/embed/auth.1.2.min.js".
  const auto version = support::FindResource("widget_version");
  return "/embed/auth." + std::string(support::TrimSpace(version.value_or(""))) + ".min.js";
}

EnvVars AssetHost::Environment() const { return {{"SANDBOX_ASSET_URL", origin()}}; }

void AssetHost::AddRoutes(Routes& routes) {
  // Not wrapped in crossOrigin, because a plain script element may load from another origin
  // without that header.
  routes.Add("GET", WidgetPath(), [this](const Request& r) { return widget(r); });
  routes.Add("POST", "/embed/sessions",
             [this](const Request& r) { return crossOrigin(signIn(r)); });
  routes.Add("DELETE", "/embed/sessions",
             [this](const Request& r) { return crossOrigin(signOut(r)); });
  routes.Add("POST", "/embed/tasks", [this](const Request& r) { return crossOrigin(task(r)); });
  // The Authorization header and the JSON content type make browsers send an OPTIONS request
  // first. It carries no token, so it is answered without looking at sessions.
  for (const char* path : {"/embed/sessions", "/embed/tasks"}) {
    routes.Add("OPTIONS", path, [](const Request&) {
      Response res = crossOrigin(Response::NoContent());
      res.headers.emplace_back("Access-Control-Allow-Methods", "POST, DELETE");
      res.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
      return res;
    });
  }
}

Response AssetHost::widget(const Request& /*r*/) const {
  return Response::Bytes(std::string(support::FindResource("sandbox/embed-auth.js").value_or("")),
                         "text/javascript; charset=utf-8");
}

Response AssetHost::signIn(const Request& r) {
  const auto doc = r.Json();
  // The order matters: value() throws on anything but an object, so is_object() has to come first.
  if (!doc || !doc->is_object() || !doc->value("agents", json()).is_array() ||
      (*doc)["agents"].empty()) {
    return failure(400, "BadRequest", "agents (a non-empty list) is required");
  }
  const json backend = doc->value("backendBaseUrl", json());
  const std::string want = withoutTrailingSlash(backend_.origin());
  if (!backend.is_string() || withoutTrailingSlash(backend.get<std::string>()) != want) {
    return failure(400, "UnknownBackend",
                   "this sandbox signs in for the backend " + want + " only");
  }
  // One unknown agent refuses the whole sign-in, and nothing has been stored by then. The set
  // drops duplicates and sorts: ["b","a","b"] is answered as ["a","b"].
  std::set<std::string> agents;
  for (const auto& agent : (*doc)["agents"]) {
    if (!agent.is_string() || !agent_known_(agent.get<std::string>())) {
      return failure(404, "AgentNotFound",
                     "agent " + agent.dump() + " is not registered in the sandbox");
    }
    agents.insert(agent.get<std::string>());
  }
  auto bytes = support::RandomBytes(16);
  if (!bytes) {
    return failure(500, "Internal", bytes.error().what());
  }
  // The 16 random bytes become 32 hex digits after the "embed_" prefix.
  const std::string token = "embed_" + support::HexEncode(*bytes);
  // Locked only for the insertion, so the agent_known_ callback runs without mu_ held.
  std::lock_guard lock(mu_);
  sessions_[token] = agents;
  return Response::Json(201, json{{"token", token}, {"agents", agents}});
}

Response AssetHost::signOut(const Request& r) {
  std::lock_guard lock(mu_);
  // Erasing an unknown token does nothing, so repeating a sign-out also answers with no content.
  sessions_.erase(r.Bearer());
  return Response::NoContent();
}

Response AssetHost::task(const Request& r) {
  const auto doc = r.Json();
  // A body that is not an object, a missing name and a name that is not a string all become "" and
  // share the 400 below. Past that check doc is known to hold an object.
  const std::string agent = doc && doc->is_object() && doc->value("agentName", json()).is_string()
                                ? (*doc)["agentName"].get<std::string>()
                                : "";
  if (agent.empty()) {
    return failure(400, "BadRequest", "agentName is required");
  }
  // Held to the end, so a sign-out on another thread cannot erase the session while its iterator
  // is in use.
  std::lock_guard lock(mu_);
  const auto session = sessions_.find(r.Bearer());
  if (session == sessions_.end()) {
    return failure(401, "Unauthenticated", "sign in first");
  }
  if (!session->second.contains(agent)) {
    return failure(403, "Forbidden", "this session does not cover agent " + agent);
  }
  const json echo{{"agentName", agent},
                  {"taskKind", doc->value("taskKind", json("request"))},
                  {"requestParts", doc->value("requestParts", json::array())}};
  // Counted only after all checks, so refused requests use up no number; the first accepted task
  // gets "task1" and "echo1".
  const std::string n = std::to_string(++tasks_);
  // The artifact's data is the echo as JSON text inside a string, so a page has to parse it a
  // second time.
  return Response::Json(200, json{{"taskId", "task" + n},
                                  {"state", "completed"},
                                  {"artifacts", json::array({{{"artifactId", "echo" + n},
                                                              {"mimeType", "application/json"},
                                                              {"data", echo.dump()}}})}});
}

}  // namespace kestal::sandbox
