#include "sandbox/backend.h"

namespace kestal::sandbox {

// The OAuth client id the sandbox hands out and expects.
constexpr const char* kClientId = "kestal-cli-sandbox";

void Backend::AddRoutes(Routes& routes) {
  routes.Add("GET", "/config.json", [this](const Request& r) { return RemoteConfig(r); });
  routes.Add("GET", "/api/v1/cli-config", [this](const Request& r) { return CliConfig(r); });
}

EnvVars Backend::Environment() const {
  return {{"KESTAL_BACKEND_URL", origin()}, {"KESTAL_CDM_URL", origin() + "/config.json"}};
}

bool Backend::HasAgent(std::string_view agent) const {
  return state().Read([&](const nlohmann::json& doc) {
    return doc.contains("agents") && doc["agents"].is_object() &&
           doc["agents"].contains(std::string(agent));
  });
}

// The remote deployment configuration, pointing at this backend.
Response Backend::RemoteConfig(const Request& /*request*/) const {
  nlohmann::ordered_json doc;
  doc["playground"] = {{"publishKey", ""}, {"subscribeKey", ""}};
  doc["network"] = {{"publishKey", ""}, {"subscribeKey", ""}};
  doc["api"] = {{"baseUrl", origin()}, {"clientId", kClientId}};
  return Response::Json(200, doc);
}

Response Backend::CliConfig(const Request& /*request*/) const {
  return Response::Json(200, nlohmann::json{{"enterprise", false},
                                            {"productName", "Kestal Network"},
                                            {"oauthClientId", kClientId},
                                            {"dashboardBaseUrl", origin()}});
}

}  // namespace kestal::sandbox
