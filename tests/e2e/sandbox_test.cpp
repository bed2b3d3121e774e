// kestal against kestal-sandbox: the sign-in, the registry and sharing, and what the sandbox
// refuses, each seen through the CLI's own message; the sandbox's state across a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "registry_fixture.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// kestal-sandbox as a child process on a state directory; stopped with SIGTERM.
class SandboxProcess {
 public:
  // Starts the sandbox and returns once its env file exists or the wait runs out. If it did not
  // come up, env() is empty, which Start checks. With port 0 the port in use is learned from the
  // announced URL.
  SandboxProcess(const fs::path& dir, int port = 0, const std::vector<std::string>& extra = {})
      : env_file_(dir / "sandbox.env") {
    fs::create_directories(dir);
    // A file left by an earlier process on this directory would end the wait at once and hand out
    // that process's URLs.
    fs::remove(env_file_);
    const std::string log = (dir / "sandbox.log").string();
    std::vector<std::string> argv{
        KESTAL_SANDBOX_BINARY, "--state", (dir / "state").string(), "--env-file",
        env_file_.string(),    "--port",  std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A failed fork leaves pid_ at -1, which the destructor skips. If exec fails, the child leaves
    // through _exit, so it does not run the exit handlers it inherited from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Appending keeps the output of earlier runs when a test restarts the sandbox on the same
      // directory.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // execv wants a null-terminated array of mutable pointers. They point into the strings of
      // argv, which must therefore stay unchanged until the call.
      std::vector<char*> args;
      for (auto& a : argv) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The env file appears, complete, once every listener is up.
    for (int i = 0; i < 1000 && !fs::exists(env_file_); ++i) {
      // 1000 rounds of 10 ms give the sandbox about ten seconds to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(env_file_);
    std::string line;
    // Splits a line such as "export SANDBOX_SITES_URL=value" into name and value. Lines of another
    // form are skipped, and a file that could not be opened yields no lines at all.
    const std::regex export_line("^export ([A-Z_]+)=(.*)$");
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, export_line)) {
        env_[m[1]] = m[2];
      }
    }
  }
  ~SandboxProcess() {
    if (pid_ > 0) {
      Stop();
    }
  }
  /// SIGTERM; the exit status (-1 when it did not exit normally).
  int Stop() {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so its port is released and its last writes are done when Stop
    // returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from stopping the process a second time. It also means Stop must not be
    // called twice: kill with pid -1 signals every process the user may signal.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::map<std::string, std::string>& env() const { return env_; }
  int port() const {
    // Takes the digits after the last colon, so a URL ending in ":8080" gives 8080. at() throws if
    // the sandbox did not announce its backend.
    const std::string url = env_.at("KESTAL_BACKEND_URL");
    return std::stoi(url.substr(url.rfind(':') + 1));
  }

 private:
  fs::path env_file_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> env_;
};

// The local addresses (hex "0100007F:1F90" style, as /proc/net/tcp writes them) of the
// sockets listening on the port.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> found;
  char hex_port[8];
  // Port 8080 becomes ":1F90": a colon and four digits, six bytes with the terminator.
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  // Both tables are read so that an IPv6 listener on the same port is found as well.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      // The first four columns are enough. The table's heading line parses too, but the word in
      // its state column is not "0A", so it drops out.
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(hex_port)) {  // 0A: LISTEN
        found.push_back(local);
      }
    }
  }
  return found;
}

class SandboxTest : public E2ETest {
 protected:
  SandboxTest() {
    // When kestal opens a browser it runs this tool, which hands the URL to the script that plays
    // the user's part. exec makes the script take the shell's place.
    WriteTool("xdg-open", std::string("#!/bin/sh\nexec bash ") + KESTAL_SOURCE_DIR +
                              "/scripts/sandbox-browser.sh \"$@\"\n");
    // The card names the agent my_agent, the name the registry and invitation cases below rely on.
    work_.Write("agent-card.json", kRegistryCard);
    work_.Write("handler.py", "def handler(task):\n    return task\n");
  }

  // kestal against the sandbox, as `account` (a HOME of its own per account), stdin a pipe.
  Outcome Kestal(std::vector<std::string> args, const std::string& account = "dev@sandbox.test",
                 const std::string& browser = "approve") const {
    Invocation inv{std::move(args)};
    // Points the CLI at the sandbox's services. Start must have run before, because sandbox_ is
    // null until then. The entries set below replace any of the same name.
    inv.env = sandbox_->env();
    inv.env["SANDBOX_ACCOUNT"] = account;
    inv.env["SANDBOX_BROWSER"] = browser;
    // Each account keeps its saved login in its own HOME, so one test can switch between two
    // signed-in accounts.
    inv.env["HOME"] = (home_.path() / "users" / account).string();
    fs::create_directories(inv.env["HOME"]);
    return Run(inv);
  }

  static std::string LastLine(const std::string& err) {
    // "a\nb\n" is cut to "a\nb" and gives "b". Text without a line break comes back whole and
    // empty text stays empty, because npos + 1 wraps to 0.
    std::string trimmed = err.substr(0, err.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
  }

  nlohmann::json State() const {
    return nlohmann::json::parse(home_.Read("sandbox/state/backend.json"));
  }

  void Start(int port = 0, const std::vector<std::string>& extra = {}) {
    // The new process is started before the assignment destroys the old one. A restart on the same
    // port or state must therefore call Stop first.
    sandbox_ = std::make_unique<SandboxProcess>(home_.path() / "sandbox", port, extra);
    ASSERT_EQ(sandbox_->env().count("KESTAL_BACKEND_URL"), 1u) << home_.Read("sandbox/sandbox.log");
  }

  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(SandboxTest, BrowserSignInIsRefusedWhenItShouldBe) {
  Start();
  struct Case {
    std::string browser;
    std::string error;
  };
  // Each sign-in breaks off at a different point: the authorization answer, the comparison of the
  // returned state, and the exchange of the code for a token.
  const Case cases[] = {
      {"deny",
       "Error: login failed: browser login failed: authorization error: access_denied — The "
       "sign-in was denied"},
      {"wrong-state",
       "Error: login failed: browser login failed: state mismatch — possible CSRF "
       "attack"},
      {"foreign-code",
       "Error: login failed: token exchange failed: token exchange failed (HTTP 400): "
       "{\"error\":\"invalid_grant\",\"error_description\":\"code_verifier does not match the "
       "code_challenge\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    const Outcome o = Kestal({"login", "--no-write-env"}, "dev@sandbox.test", c.browser);
    EXPECT_EQ(o.status, 1);
    // Only the last line is compared, since the login may print other lines to stderr before its
    // error.
    EXPECT_EQ(LastLine(o.err), c.error) << o.err;
  }
  // The "keys" member is absent until a first key exists, so this covers all three refusals at
  // once.
  EXPECT_FALSE(State().contains("keys")) << "no key was minted";

  const Outcome ok = Kestal({"login", "--no-write-env"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("  Using organization: dev's organization\n"), std::string::npos) << ok.out;
  EXPECT_EQ(State()["keys"].size(), 1u);
  // Stop comes before the log is read, so that the closing message has been written by then.
  EXPECT_EQ(sandbox_->Stop(), 0);
  EXPECT_NE(home_.Read("sandbox/sandbox.log").find("kestal-sandbox: stopped"), std::string::npos);
}

// Every service over HTTPS: kestal trusts what SSL_CERT_FILE names, and only that.
TEST_F(SandboxTest, OverHttpsTheCertificateStoreComesFromSslCertFile) {
  Start(0, {"--https"});
  const auto& env = sandbox_->env();
  for (const char* name : {"KESTAL_BACKEND_URL", "KESTAL_NPM_REGISTRY_URL", "SANDBOX_SITES_URL"}) {
    // Ends the test when the name is missing; at() on the next line would throw.
    ASSERT_EQ(env.count(name), 1u) << name;
    EXPECT_TRUE(env.at(name).starts_with("https://127.0.0.1:")) << name << "=" << env.at(name);
  }
  ASSERT_EQ(env.count("SANDBOX_CA_BUNDLE"), 1u);
  const std::string bundle = env.at("SANDBOX_CA_BUNDLE");

  // The browser stand-in is curl, which takes its bundle from CURL_CA_BUNDLE.
  Invocation trusted{{"login", "--no-write-env"}};
  // The invocation is built by hand because the two runs must differ in their certificate
  // variables, which Kestal does not offer.
  trusted.env = env;
  trusted.env["SANDBOX_BROWSER"] = "approve";
  trusted.env["HOME"] = (home_.path() / "users" / "trusted").string();
  fs::create_directories(trusted.env["HOME"]);
  trusted.env["SSL_CERT_FILE"] = bundle;
  trusted.env["CURL_CA_BUNDLE"] = bundle;
  const Outcome ok = Run(trusted);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("  Using organization: dev's organization\n"), std::string::npos) << ok.out;
  EXPECT_EQ(State()["keys"].size(), 1u);

  // The system store does not hold the sandbox's throwaway certificate.
  Invocation untrusted = trusted;
  untrusted.env.erase("SSL_CERT_FILE");
  // A fresh HOME keeps the login saved by the first run out of this one.
  untrusted.env["HOME"] = (home_.path() / "users" / "untrusted").string();
  fs::create_directories(untrusted.env["HOME"]);
  const Outcome refused = Run(untrusted);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  EXPECT_EQ(State()["keys"].size(), 1u) << "no second key was minted";
}

TEST_F(SandboxTest, RegistryAndSharingRefusalsAndStateAcrossRestarts) {
  Start();
  // Every origin it announced listens on 127.0.0.1 and nowhere else.
  for (const auto& [name, value] : sandbox_->env()) {
    if (name.ends_with("_URL") && !name.starts_with("KESTAL_CDM")) {
      const int service_port = std::stoi(value.substr(value.rfind(':') + 1));
      char loopback[16];
      std::snprintf(loopback, sizeof loopback, "0100007F:%04X", service_port);
      // Comparing the whole list makes a missing listener fail, and also a second one on another
      // address or on IPv6.
      EXPECT_EQ(ListeningAddresses(service_port), std::vector<std::string>{loopback}) << name;
    }
  }

  const std::string ana = "ana@example.com";
  // Two logins in separate HOMEs give two organizations, which the ownership cases below need.
  ASSERT_EQ(Kestal({"login", "--no-write-env"}).status, 0);
  ASSERT_EQ(Kestal({"login", "--no-write-env"}, ana).status, 0);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string account;
    std::string error;  // "" for success
  };
  // The order matters, because all cases share one sandbox. "register" creates my_agent for the
  // first account, the paid publish changes it, and only then can the second account meet a taken
  // name and a foreign agent. The last invitation is the one listed after the restart.
  const Case cases[] = {
      {"unknown key",
       {"register", "--api-key", "sk_sandbox_unknown"},
       "dev@sandbox.test",
       "Error: authentication failed — the provided --api-key was rejected; replace it with a "
       "valid key and retry"},
      {"register", {"register"}, "dev@sandbox.test", ""},
      {"price above the sandbox's limit",
       {"publish", "--listing", "public", "--billing-mode", "paid", "--price", "12",
        "--accept-terms"},
       "dev@sandbox.test",
       "Error: Price per task must be 10.00 or less."},
      {"paid publish",
       {"publish", "--listing", "private", "--billing-mode", "paid", "--price", "0.05",
        "--free-units", "10", "--accept-terms"},
       "dev@sandbox.test",
       ""},
      {"name taken by another organization",
       {"register"},
       ana,
       "Error: register failed: agent name my_agent is already taken"},
      {"invitation for someone else's agent",
       {"invite", "send", "my_agent", "--email", "bo@example.com"},
       ana,
       "Error: request failed (HTTP 403): your organization does not own agent my_agent"},
      {"owner invites", {"invite", "send", "my_agent", "--email", ana}, "dev@sandbox.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Kestal(c.args, c.account);
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
    } else {
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_EQ(LastLine(o.err), c.error) << o.err;
    }
  }
  const nlohmann::json agent = State()["agents"]["my_agent"];
  EXPECT_EQ(agent["billingMode"], "paid");
  // The price is kept as text with six decimals, so 0.05 reads "0.050000", while the free units
  // are a number.
  EXPECT_EQ(agent["pricePerTask"], "0.050000");
  EXPECT_EQ(agent["freeTasksPerConsumer"], 10);
  EXPECT_EQ(agent["listing"], "private");

  // The same state directory after a restart: the key, the agent and the invitation remain.
  const int port = sandbox_->port();
  ASSERT_EQ(sandbox_->Stop(), 0);
  Start(port);
  // No new login happens here, so the key saved before the restart has to be accepted by the new
  // process.
  const Outcome listed = Kestal({"invite", "list", "my_agent"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("  ana@example.com  user  "), std::string::npos) << listed.out;

  // A key the platform let expire (kestal's own copy still looks valid).
  ASSERT_EQ(sandbox_->Stop(), 0);
  // The state is edited between Stop and Start, so the next process loads the changed dates.
  nlohmann::json state = State();
  // key refers into state, so the assignment changes the document that is written back. Every key
  // expires, whichever account it belongs to.
  for (auto& [digest, key] : state["keys"].items()) {
    key["expiresAt"] = "2020-01-01T00:00:00Z";
  }
  home_.Write("sandbox/state/backend.json", state.dump());
  Start(port);
  const Outcome expired = Kestal({"invite", "grants", "my_agent"});
  EXPECT_EQ(LastLine(expired.err), "Error: request failed (HTTP 401): API key expired");
  // The same expired key gives another message here: register turns the refusal into advice to log
  // in again. In the "unknown key" case the advice is to replace the key, because there it came
  // from --api-key.
  const Outcome publish = Kestal({"register"});
  EXPECT_EQ(LastLine(publish.err),
            "Error: authentication failed — run 'kestal login' to re-authenticate, then retry "
            "'kestal register'");
}

}  // namespace
}  // namespace kestal::e2e
