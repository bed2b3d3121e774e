// Every command that goes online, against servers that fail the way real networks do: one
// that accepts and never answers, and one whose answer is cut short or is not JSON. The
// command must end within its bound with a clear error and leave every file as it was.
#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "support/fs.h"
#include "support/strings.h"
#include "testing/raw_server.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kCard = R"({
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

struct Command {
  const char* name;
  std::vector<std::string> args;  // "{url}" stands for the server's origin
  const char* origin_variable;    // the variable pointing kestal at the server, if any
  const char* dir;                // working directory under the fixture's work dir
  seconds bound;                  // the silent server's worst case, with start-up
  std::string cut_error;          // the error line for a cut-short JSON answer
  std::string garbage_error;      // the error line for an HTML answer
};

class NetworkFailureTest : public E2ETest {
 protected:
  NetworkFailureTest() {
    work_.Write("agent/agent-card.json", kCard);
    work_.Write("agent/handler.py", "def handler(task):\n    return task\n");
    work_.Write("shop/web/index.html", "<h1>shop</h1>\n");
    work_.Write("shop/kestal.config.json", R"({"templateVersion":"1.0.0","agents":["echo"],)"
                                           R"("backendBaseUrl":"https://api.example.com/"})");
    SaveLogin("org_1", "Acme", "sk_saved_key");
  }

  // Every regular file under HOME and the work directory, with its content.
  std::map<fs::path, std::string> Files() const {
    std::map<fs::path, std::string> files;
    for (const fs::path& root : {home_.path(), work_.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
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
        {"login", {"login", "{url}", "--api-key", "sk_live_key"}, "", ".", seconds(8), "", ""},
        {"register",
         {"register", "--api-key", "sk_flag"},
         "KESTAL_BACKEND_URL",
         "agent",
         seconds(8),
         "",
         ""},
        {"publish",
         {"publish", "--api-key", "sk_flag", "--listing", "private", "--billing-mode", "free"},
         "KESTAL_BACKEND_URL",
         "agent",
         seconds(8),
         "",
         ""},
        {"invite", {"invite", "list", "my_agent"}, "KESTAL_BACKEND_URL", ".", seconds(8), "", ""},
        {"init webapp",
         {"init", "page", "--mode", "webapp", "--agent", "echo"},
         "KESTAL_BACKEND_URL",
         ".",
         seconds(8),
         "",
         ""},
        // The registry request keeps its own five-second limit.
        {"upgrade", {"upgrade"}, "KESTAL_NPM_REGISTRY_URL", ".", seconds(10), "", ""},
        // Partner lookups are repeated after a silence: five tries and their back-off.
        {"deploy", {"deploy", "netlify"}, "KESTAL_NETLIFY_API_URL", "shop", seconds(25), "", ""},
    };
  }
};

TEST_F(NetworkFailureTest, ASilentServerEndsEveryCommandWithinItsBound) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.name);
    testing::RawServer silent;
    const auto before = Files();
    const Outcome o = RunAgainst(c, silent.url());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_LT(o.elapsed, c.bound);
    EXPECT_GE(silent.hits(), 1) << "the command never asked";
    // The error names the request and the limit that ended it.
    const bool names_it = o.err.find(silent.url()) != std::string::npos &&
                          (o.err.find("no data received for 1s") != std::string::npos ||
                           o.err.find("Timeout was reached") != std::string::npos);
    EXPECT_TRUE(names_it) << o.err;
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(NetworkFailureTest, CutShortOrForeignAnswersGiveTheDecodeError) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.name);
    for (const auto& [body, want] :
         {std::pair{std::string(R"({"orgId":"org_1","na)"), c.cut_error},
          std::pair{std::string("<html>busy</html>"), c.garbage_error}}) {
      SCOPED_TRACE(body);
      testing::RawServer server(testing::RawServer::Reply(body));
      const auto before = Files();
      const Outcome o = RunAgainst(c, server.url());
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_EQ(o.err, want);
      EXPECT_EQ(Files(), before);
    }
  }
}

}  // namespace
}  // namespace kestal::e2e
