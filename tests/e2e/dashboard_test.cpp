// kestal dashboard end to end: URL resolution, the browser opener, the remote configuration.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

using namespace std::chrono_literals;

// Checks which URL `kestal dashboard` resolves, whether that URL reaches a browser opener, and
// what is printed when either step fails. A fake xdg-open records its argument in the home
// directory and Opened polls for it, so InstallOpener has to come before the run. The agent name
// comes from the arguments or the card in the working directory, the base address from the
// environment or a remote configuration. LateServer plays the remote side in the retry test,
// answering from its own thread.
class DashboardTest : public E2ETest {
 protected:
  // A fake xdg-open that appends its argument to $HOME/opened.
  void InstallOpener() const {
    WriteTool("xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n");
  }
  // The URLs the fake opener received; it runs detached, so give it a moment.
  std::string Opened() const {
    // Up to 100 tries 20 ms apart, about two seconds, ending at the first non-empty text. Running
    // out returns an empty string, which fails the caller's comparison.
    for (int i = 0; i < 100; ++i) {
      const std::string text = home_.Read("opened");
      if (!text.empty()) {
        return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  void WriteCard(const std::string& name) const {
    work_.Write("agent-card.json", R"({"identity":{"agentName":")" + name + R"("}})");
  }
};

TEST_F(DashboardTest, OpensTheAgentPageOrTheBase) {
  InstallOpener();
  // The address is padded with spaces, and the expected URLs show that they are trimmed.
  const std::map<std::string, std::string> env{
      {"KESTAL_APP_BASE_URL", " https://app.example.com "}};
  struct Case {
    const char* name;
    std::string card;  // agent-card.json content, "" = none
    std::vector<std::string> args;
    const char* opened;
  };
  // An argument beats the card's agentName. Without a usable name the base address opens with no
  // /agents part; an unparsable card, or the number 7 as the name, counts as no name and gives no
  // warning.
  const Case cases[] = {
      {"name from the card",
       R"({"identity":{"agentName":"echo"}})",
       {"dashboard"},
       "https://app.example.com/agents/echo\n"},
      {"argument wins",
       R"({"identity":{"agentName":"echo"}})",
       {"dashboard", "other"},
       "https://app.example.com/agents/other\n"},
      {"no card", "", {"dashboard"}, "https://app.example.com\n"},
      {"invalid card", "{nope", {"dashboard"}, "https://app.example.com\n"},
      {"non-string name",
       R"({"identity":{"agentName":7}})",
       {"dashboard"},
       "https://app.example.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener appends and Opened takes the first text it finds, so a file left by the previous
    // case would pass for this one's result.
    std::filesystem::remove(home_.path() / "opened");
    std::filesystem::remove(work_.path() / "agent-card.json");
    if (!c.card.empty()) {
      work_.Write("agent-card.json", c.card);
    }
    const Outcome o = Run(Invocation{c.args, env});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Opening dashboard...\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Opened(), c.opened);
  }
}

TEST_F(DashboardTest, WithoutAnOpenerPrintsTheURL) {
  WriteCard("echo");
  Invocation inv{{"dashboard"}, {{"KESTAL_DASHBOARD_URL", "https://dash.example.com"}}};
  inv.env["PATH"] = (home_.path() / "bin").string();  // no xdg-open anywhere
  const Outcome o = Run(inv);
  // A missing opener is no failure: the status stays 0 and the URL goes to stdout.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Opening dashboard...\nCould not open browser. Visit:\n"
            "  https://dash.example.com/agents/echo\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(DashboardTest, FallsBackToTheBackendAndFailsWhenNothingResolves) {
  InstallOpener();
  const Outcome backend =
      Run(Invocation{{"dashboard", "a"}, {{"KESTAL_BACKEND_URL", "https://api.example.com"}}});
  EXPECT_EQ(backend.status, 0) << backend.err;
  EXPECT_EQ(Opened(), "https://api.example.com/agents/a\n");

  // The remote configuration lives on a closed port: one warning, then the error.
  const Outcome none = Run({"dashboard"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // The text between the two checked ends describes the connection error, so it is not compared.
  EXPECT_TRUE(
      none.err.starts_with("Warning: failed to fetch remote config: CDM config fetch "
                           "failed: Get \"http://127.0.0.1:9/cdm.json\": "))
      << none.err;
  EXPECT_TRUE(
      none.err.ends_with("\nError: could not resolve dashboard URL - set KESTAL_APP_BASE_URL or "
                         "KESTAL_DASHBOARD_URL, or ensure CDM config is reachable\n"))
      << none.err;
}

// A port that refuses connections until `Serve` starts listening on it.
class LateServer {
 public:
  LateServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port. Binding reserves it, and
    // until listen is called connections to it are refused.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LateServer() {
    if (thread_.joinable()) {
      // The thread uses fd_, so it must finish before the close, and destroying a joinable
      // std::thread would terminate the program.
      thread_.join();
    }
    ::close(fd_);
  }
  int port() const { return port_; }
  // After `delay`, listens and answers one request with `body`.
  void Serve(std::chrono::milliseconds delay, std::string body) {
    thread_ = std::thread([this, delay, body = std::move(body)] {
      std::this_thread::sleep_for(delay);
      ::listen(fd_, 4);
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      std::string request;
      char buf[4096];
      // A request may arrive in several reads; the blank line ends its headers, which is enough
      // for a GET without a body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      requests_ = request;
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(conn, response.data(), response.size());
      ::close(conn);
    });
  }
  std::string request() {
    if (thread_.joinable()) {
      // Joining makes the thread's write to requests_ visible here. A later call finds nothing to
      // join and returns the same text.
      thread_.join();
    }
    return requests_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string requests_;
};

TEST_F(DashboardTest, RemoteConfigurationIsRetriedAfterARefusedConnection) {
  InstallOpener();
  LateServer server;
  // Listening starts after 300 ms, inside the one-second wait, so an attempt at start-up is
  // refused and the next one gets through.
  server.Serve(300ms, R"({"api":{"baseUrl":"https://remote.example.com","clientId":"c"}})");
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = Run(Invocation{
      {"dashboard", "echo"},
      {{"KESTAL_CDM_URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/config.json"}}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Opened(), "https://remote.example.com/agents/echo\n");
  EXPECT_TRUE(server.request().starts_with("GET /config.json HTTP/1.1\r\n")) << server.request();
  EXPECT_GE(elapsed, 1s);  // the second attempt waits a second
  // Not the build's default location: nothing is cached.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".kestal" / "config.json"));
}

}  // namespace
}  // namespace kestal::e2e
