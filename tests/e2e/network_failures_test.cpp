// Every command that goes online, against servers that fail the way real networks do: one
// that accepts and never answers, and one whose answer is cut short or is not JSON. The
// command must end within its bound with a clear error and leave every file as it was.
#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "registry_fixture.h"
#include "support/fs.h"
#include "support/strings.h"
#include "testing/raw_server.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct Command {
  const char* name;
  std::vector<std::string> args;  // "{url}" stands for the server's origin
  const char* origin_variable;    // the variable pointing kestal at the server, if any
  const char* dir;                // working directory under the fixture's work dir
  seconds bound;                  // the silent server's worst case, with start-up
  bool names_request;             // the error shows the request and the limit
  std::string decode_error;       // how the error line starts for an answer that is not
                                  // JSON; "" where the answer is read leniently
};

// The final error line and what follows it; a warning about the unreachable remote
// configuration may come first.
std::string ErrorLine(const std::string& err) {
  const size_t at = err.rfind("Error: ");
  return at == std::string::npos ? err : err.substr(at);
}

class NetworkFailureTest : public E2ETest {
 protected:
  NetworkFailureTest() {
    work_.Write("agent/agent-card.json", kRegistryCard);
    work_.Write("agent/handler.py", "def handler(task):\n    return task\n");
    work_.Write("shop/web/index.html", "<h1>shop</h1>\n");
    work_.Write("shop/kestal.config.json", R"({"templateVersion":"1.0.0","agents":["echo"],)"
                                           R"("backendBaseUrl":"https://api.example.com/"})");
    SaveLogin("org_1", "Acme", "sk_saved_key");
  }

  // Every regular file under HOME and the work directory, with its content (the harness's
  // Files() compares times and sizes only); the update check's cache is left out: it
  // records the closed registry port of every test, whatever the command did.
  std::map<fs::path, std::string> Contents() const {
    std::map<fs::path, std::string> files;
    for (const fs::path& root : {home_.path(), work_.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() != "update-check.json") {
          files[entry.path()] = support::ReadFile(entry.path(), support::kNoSizeLimit).value();
        }
      }
    }
    return files;
  }

  Outcome RunAgainst(const Command& c, const std::string& origin) const {
    Invocation inv;
    for (const auto& a : c.args) {
      inv.args.push_back(support::ReplaceAll(a, "{url}", origin));
    }
    if (c.origin_variable[0] != '\0') {
      inv.env[c.origin_variable] = origin;
    }
    inv.env["KESTAL_HTTP_TIMEOUT"] = "1";
    inv.env["NETLIFY_AUTH_TOKEN"] = "nf_token";
    inv.cwd = work_.path() / c.dir;
    inv.timeout = c.bound + seconds(30);
    return Run(inv);
  }

  static std::vector<Command> Commands() {
    return {
        // Login names the instance, not the request, whatever went wrong.
        {"login",
         {"login", "{url}", "--api-key", "sk_live_key"},
         "",
         ".",
         seconds(10),
         false,
         "Error: could not determine the organization for this API key from http://127.0.0.1:"},
        // The publish answer is read leniently: without an address in it the agent's page
        // in the app is shown, so only the silent server is a failure here.
        {"register",
         {"register", "--api-key", "sk_flag"},
         "KESTAL_BACKEND_URL",
         "agent",
         seconds(10),
         true,
         ""},
        {"publish",
         {"publish", "--api-key", "sk_flag", "--listing", "private", "--billing-mode", "free"},
         "KESTAL_BACKEND_URL",
         "agent",
         seconds(12),
         true,
         ""},
        {"invite",
         {"invite", "list", "my_agent"},
         "KESTAL_BACKEND_URL",
         ".",
         seconds(8),
         true,
         "Error: failed to decode response: "},
        {"init webapp",
         {"init", "page", "--mode", "webapp", "--agent", "echo"},
         "KESTAL_BACKEND_URL",
         ".",
         seconds(8),
         true,
         "Error: failed to fetch agent card for \"echo\": parse agent \"echo\" envelope: "},
        // The registry request keeps its own five-second limit.
        {"upgrade",
         {"upgrade"},
         "KESTAL_NPM_REGISTRY_URL",
         ".",
         seconds(10),
         true,
         "Error: could not check for updates: parse npm response: "},
        // Partner lookups are repeated after a silence: five tries and their back-off.
        {"deploy",
         {"deploy", "netlify"},
         "KESTAL_NETLIFY_API_URL",
         "shop",
         seconds(25),
         true,
         "Error: deploy to netlify: netlify: ensure site: parse sites list: invalid JSON"},
    };
  }
};

TEST_F(NetworkFailureTest, ASilentServerEndsEveryCommandWithinItsBound) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.name);
    testing::RawServer silent;
    const auto before = Contents();
    const Outcome o = RunAgainst(c, silent.url());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_LT(o.elapsed, c.bound);
    EXPECT_GE(silent.hits(), 1) << "the command never asked";
    // The error names the request and the limit that ended it.
    if (c.names_request) {
      EXPECT_NE(o.err.find(silent.url()), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("no data received for 1s"), std::string::npos) << o.err;
    } else {
      EXPECT_TRUE(ErrorLine(o.err).starts_with(c.decode_error)) << o.err;
    }
    EXPECT_EQ(Contents(), before);
  }
}

TEST_F(NetworkFailureTest, CutShortOrForeignAnswersGiveTheDecodeError) {
  for (const Command& c : Commands()) {
    if (c.decode_error.empty()) {
      continue;
    }
    SCOPED_TRACE(c.name);
    for (const std::string body : {R"({"orgId":"org_1","na)", "<html>busy</html>"}) {
      SCOPED_TRACE(body);
      testing::RawServer server(testing::RawServer::Reply(body));
      const auto before = Contents();
      const Outcome o = RunAgainst(c, server.url());
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_TRUE(ErrorLine(o.err).starts_with(c.decode_error)) << o.err;
      EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
      EXPECT_GE(server.hits(), 1);
      EXPECT_EQ(Contents(), before);
    }
  }
}

}  // namespace
}  // namespace kestal::e2e
