// A project with a valid agent card and a fake registry backend, shared by the publish and
// register end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "testing/fake_server.h"

namespace kestal::e2e {

inline constexpr const char* kRegistryCard = R"({
  "identity": {"agentName": "my_agent", "displayName": "My Agent", "description": "d",
               "version": "1.0.0", "provider": {"organization": "acme"}},
  "capabilities": {"taskKinds": ["request"]},
  "io": {"inputs": [{"id": "q", "description": "Query", "contentType": "text/plain",
                     "required": true}],
         "outputs": [{"id": "r", "description": "Reply", "contentType": "text/plain",
                      "guaranteed": true}]},
  "tags": [{"id": "main", "name": "Main"}],
  "runtime": {"handler": "./handler.py"}
})";

// The card as the request body carries it: keys sorted, compact.
inline constexpr const char* kRegistryCardWire =
    R"({"capabilities":{"taskKinds":["request"]},"identity":{"agentName":"my_agent",)"
    R"("description":"d","displayName":"My Agent","provider":{"organization":"acme"},)"
    R"("version":"1.0.0"},"io":{"inputs":[{"contentType":"text/plain","description":"Query",)"
    R"("id":"q","required":true}],"outputs":[{"contentType":"text/plain","description":"Reply",)"
    R"("guaranteed":true,"id":"r"}]},"runtime":{"handler":"./handler.py"},"tags":[{"id":"main","name":"Main"}]})";

inline constexpr const char* kRegistryOkLines =
    "  [OK] agent-card.json found\n"
    "  [OK] Valid JSON\n"
    "  [OK] Passes JSON Schema validation\n"
    "  [OK] identity.agentName: my_agent\n"
    "  [OK] Handler found: ./handler.py\n"
    "  [OK] All IDs are unique\n";

class RegistryTest : public E2ETest {
 protected:
  RegistryTest() {
    work_.Write("agent-card.json", kRegistryCard);
    work_.Write("handler.py", "def handler(task):\n    return task\n");
    WriteTool("xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n");
  }

  // Publish context of an organization that already has agents, and a publish that works.
  void ServeDefaults(const std::string& agent_url = "https://app.example/agents/my_agent") {
    server_.Route(
        "GET", "/api/v1/registry/publish-context",
        testing::FakeResponse{200, R"({"orgId":"org_1","orgName":"Acme","agentCount":2})"});
    server_.Route("POST", "/api/v1/registry/agents",
                  testing::FakeResponse{201, R"({"agentUrl":")" + agent_url + R"("})"});
  }

  void LogIn() const { SaveLogin("org_1", "Acme", "sk_saved"); }

  Invocation With(std::vector<std::string> args) const {
    Invocation inv{std::move(args)};
    inv.env["KESTAL_BACKEND_URL"] = server_.url();
    return inv;
  }

  // The publish requests received so far.
  std::vector<testing::RecordedRequest> Published() const {
    return server_.requests("/api/v1/registry/agents");
  }

  // The URLs the fake opener received; it runs detached, so give it a moment.
  std::string Opened() const {
    for (int i = 0; i < 100; ++i) {
      const std::string text = home_.Read("opened");
      if (!text.empty()) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  // The success banner that follows the emblem.
  static std::string Congratulations(const std::string& listing, const std::string& billing) {
    return "\n\nCongratulations! \033[1mmy_agent\033[0m is published to Kestal Network.\n"
           "Visibility: \033[1m" +
           listing + "\033[0m\nBilling: \033[1m" + billing + "\033[0m\n";
  }

  testing::FakeServer server_;
};

}  // namespace kestal::e2e
