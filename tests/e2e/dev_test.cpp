// kestal dev as a user runs it: a web-app project, pages and the dev script
// fetched over 127.0.0.1, a live-reload event after a file is saved, and Ctrl-C
// with a page connected.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "background.h"
#include "harness.h"
#include "support/http.h"
#include "testing/sse_client.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// Each test runs the kestal command in a temporary project directory and judges it by exit status,
// output and HTTP answers. The server chooses its own port, so a test that talks to it first waits
// for the "Listening on" line and takes the port from there. DevTest supplies a valid project and
// a backend address for the tests that expect a running server; the refusal cases each build their
// own directory and environment instead.
constexpr const char* kConfig = R"({
  "templateVersion": "1.0.0",
  "agents": ["zeta_agent", "alpha_agent"],
  "backendBaseUrl": "https://generated-for.example.com"
}
)";

class DevTest : public E2ETest {
 protected:
  void SetUp() override {
    work_.Write("kestal.config.json", kConfig);
    work_.Write("web/index.html", "<script src=\"/__kestal_embed_dev.js\"></script><h1>shop</h1>");
    work_.Write("web/app.js", "start()");
  }
  // The backend address overrides the one in kestal.config.json, so the two can be told apart in
  // the served script. Its trailing slash matters to the cdmUrl check.
  std::map<std::string, std::string> Env() const {
    auto env = BaseEnv();
    env["KESTAL_BACKEND_URL"] = "http://127.0.0.1:9/backend/";
    return env;
  }
  // A failed exchange is recorded and yields an empty response, so the caller's own checks still
  // run instead of reading a missing result. Ignoring proxy settings keeps loopback requests from
  // being sent to a proxy named in the environment.
  support::HttpResponse Get(int port, const std::string& path) {
    auto r = http_.Send({.url = "http://127.0.0.1:" + std::to_string(port) + path,
                         .timeout = std::chrono::seconds(20),
                         .proxy_from_env = false});
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : support::HttpResponse{};
  }
  support::CurlTransport http_;
};

TEST_F(DevTest, ServesPagesReloadsOnSaveAndStopsOnCtrlC) {
  Background dev({"dev", "--port", "0"}, Env(), work_.path());
  std::smatch m;
  // The newline in the pattern keeps a half-received line from matching, as "5123" would when the
  // port is 51234. The check must be fatal because std::stoi throws on an empty capture.
  ASSERT_TRUE(dev.WaitForOut(std::regex("Listening on http://localhost:(\\d+)\n"), &m))
      << dev.out() << dev.err();
  const int port = std::stoi(m[1].str());
  const std::string origin = "http://localhost:" + std::to_string(port);
  // The project file names zeta_agent before alpha_agent, so this comparison fails if the agents
  // are printed in file order rather than sorted.
  EXPECT_EQ(dev.out(),
            "kestal dev \u2014 local embed dev server\n"
            "  Origin:  " +
                origin +
                "\n"
                "  Agents:  alpha_agent, zeta_agent\n"
                "  Hot reload:    " +
                origin +
                "/__kestal_dev_sse\n"
                "\n"
                "Listening on " +
                origin + "\n");

  auto page = Get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<script src=\"/__kestal_embed_dev.js\"></script><h1>shop</h1>");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");

  // The dev script points at the developer's backend, not the project file's.
  auto script = Get(port, "/__kestal_embed_dev.js");
  EXPECT_EQ(script.status, 200);
  // The backend address ends in a slash, and the cdmUrl must join "/backend/" and "api/v1/cdm"
  // with a single one.
  EXPECT_TRUE(
      script.body.starts_with("window.__KESTAL_EMBED_DEV__ = {\n"
                              "  backendBaseUrl: \"http://127.0.0.1:9/backend/\",\n"
                              "  cdmUrl: \"http://127.0.0.1:9/backend/api/v1/cdm\",\n"
                              "  origin: \"" +
                              origin +
                              "\",\n"
                              "  agents: [\"alpha_agent\",\"zeta_agent\"]\n};\n"))
      << script.body;

  testing::StreamReader events(port, "/__kestal_dev_sse");
  // The response head has to arrive before the file is touched, so that the stream is known to be
  // open when the change happens.
  ASSERT_TRUE(events.WaitFor("\r\n\r\n"));
  // The first event may come from the first scan; the second proves a save is
  // seen.
  work_.Write("web/app.js", "start(1)");
  fs::last_write_time(work_.path() / "web/app.js",
                      fs::file_time_type::clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(events.WaitFor("event: reload\ndata: {}\n\n", 1));
  // Moving the time from 10 s ahead to 20 s ahead makes the change visible even where file times
  // are coarse. The content stays the same here, so the new time alone must cause an event.
  fs::last_write_time(work_.path() / "web/app.js",
                      fs::file_time_type::clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(events.WaitFor("event: reload\ndata: {}\n\n", 2)) << events.received();
  EXPECT_EQ(Get(port, "/app.js").body, "start(1)");

  dev.Signal(SIGINT);  // with the event stream still open
  // Status 0 means the signal was handled; a process killed by SIGINT would not exit normally.
  EXPECT_EQ(dev.Wait(), 0) << dev.err();
  EXPECT_TRUE(dev.out().ends_with("Listening on " + origin + "\n\nShutting down dev server...\n"))
      << dev.out();
  EXPECT_EQ(dev.err(), "");
  EXPECT_TRUE(events.WaitForClose());
}

TEST_F(DevTest, TerminateSignalAlsoShutsDownCleanly) {
  Background dev({"dev", "--port", "0"}, Env(), work_.path());
  // The signal must wait for this line: SIGTERM's default action would end a process that has not
  // yet installed a handler, without the farewell text.
  ASSERT_TRUE(dev.WaitForOut(std::regex("Listening on ")));
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(), 0) << dev.err();
  EXPECT_TRUE(dev.out().ends_with("\nShutting down dev server...\n")) << dev.out();
}

TEST_F(DevTest, RefusesToStartWithoutAUsableProject) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string err;  // a regular expression for the whole of stderr
  };
  // The escaping has two layers: four backslashes in a C++ literal are two in the regular
  // expression and match one in the output, so the version pattern is expected as \d+\.\d+\.\d+.
  // The second case also shows that both faults of a project file are reported in one message. The
  // optional warning in the last case covers one line at most, since a dot does not match a
  // newline.
  const Case cases[] = {
      {"no project file",
       nullptr,
       {{"KESTAL_BACKEND_URL", "https://b.example"}},
       {},
       "Error: kestal\\.config\\.json not found or invalid \u2014 run 'kestal "
       "init <name> "
       "--mode webapp --agent <agent>' first: config: read "
       ".*kestal\\.config\\.json: .*No such "
       "file or directory\n"},
      {"invalid project file",
       R"({"templateVersion":"1.0","agents":["a/b"],"backendBaseUrl":"https://x.example"})",
       {{"KESTAL_BACKEND_URL", "https://b.example"}},
       {},
       "Error: kestal\\.config\\.json: templateVersion \"1\\.0\" must match "
       "\\\\d\\+\\\\\\.\\\\d\\+\\\\\\.\\\\d\\+; agent name \"a/b\" is invalid: "
       ".*\n"},
      {"no backend",
       kConfig,
       {},
       {"KESTAL_BACKEND_URL"},
       "(Warning: .*\n)?Error: KESTAL_BACKEND_URL must be set \\(or configure "
       "via CDM\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.config != nullptr) {
      dir.Write("kestal.config.json", c.config);
    }
    Invocation inv{{"dev", "--port", "0"}};
    inv.cwd = dir.path();
    inv.env = c.env;
    inv.unset = c.unset;
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // regex_match has to consume all of stderr, so an extra line before or after the expected
    // message fails the case.
    EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
  }
}

}  // namespace
}  // namespace kestal::e2e
