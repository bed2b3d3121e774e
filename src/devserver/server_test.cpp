// The dev server: dev script, reload fan-out, the tree watcher, port selection
// and the served routes over real loopback connections.
#include "devserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/static_files.h"
#include "support/http.h"
#include "testing/manual_clock.h"
#include "testing/sse_client.h"
#include "testing/temp_dir.h"

namespace kestal::devserver {
namespace {

namespace fs = std::filesystem;

// Sets a file's modification time `seconds` from now, so that a change is
// visible whatever the file system's timestamp granularity.
void Touch(const fs::path& file, int seconds) {
  // The offset counts from now, not from the file's present time, so it may be negative: -3600
  // dates the file an hour back.
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// A socket bound and listening on 127.0.0.1 (port 0: any), closed at scope
// exit.
class PortHolder {
 public:
  // Doubles as a probe: a port that cannot be bound leaves ok() false and port() 0 instead of
  // failing the test, and the caller decides what that means.
  explicit PortHolder(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The cast keeps 16 bits, so 65536 would become 0 and ask for any free port. Callers have to
    // stay at or below 65535.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A failed socket() also ends here, because bind() on descriptor -1 fails. Nothing accepts on
    // this socket; listening is enough to keep the port occupied.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0) {
      ::close(fd_);
      // Marks the holder as empty, so that the destructor does not close the same descriptor
      // number again after something else may have reused it.
      fd_ = -1;
      return;
    }
    // With port 0 the kernel picks the number, so the real one has to be read back from the
    // socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port p whose successor is free right now, held busy.
std::unique_ptr<PortHolder> BusyPortWithFreeSuccessor() {
  // Each try takes a new port from the kernel and drops it when the next number is taken. After 50
  // tries the result is null, which callers must check.
  for (int i = 0; i < 50; ++i) {
    auto held = std::make_unique<PortHolder>();
    // The second holder is a temporary: it proves that the next port can be bound and releases it
    // at the end of the condition, while `held` keeps its own. Port 65535 is excluded because its
    // successor would wrap to 0 and look free.
    if (held->port() < 65535 && PortHolder(held->port() + 1).ok()) {
      return held;
    }
  }
  return nullptr;
}

// The backend URL ends in a slash and the cdm path begins with one, and the two must join as one
// slash; backendBaseUrl itself stays as given. The agents are passed in sorted order, since
// ordering them is the caller's job.
TEST(DevScript, AgentsSortedAndCdmUrlWithoutDoubleSlash) {
  const std::string script =
      DevScript("https://api.example.com/", "http://localhost:4242", {"alpha", "zeta"});
  EXPECT_TRUE(
      script.starts_with("window.__KESTAL_EMBED_DEV__ = {\n"
                         "  backendBaseUrl: \"https://api.example.com/\",\n"
                         "  cdmUrl: \"https://api.example.com/api/v1/cdm\",\n"
                         "  origin: \"http://localhost:4242\",\n"
                         "  agents: [\"alpha\",\"zeta\"]\n"
                         "};\n"))
      << script;
  // The page's half of live reload: the path must equal kSsePath and the listener's event name
  // must match the one in kReloadEvent, or broadcasts would reach the page without effect.
  EXPECT_NE(script.find("new EventSource(\"/__kestal_dev_sse\")"), std::string::npos);
  EXPECT_NE(script.find("addEventListener(\"reload\""), std::string::npos);
  EXPECT_NE(script.find("window.location.reload()"), std::string::npos);
  EXPECT_NE(script.find("hot reload is best-effort"), std::string::npos);

  const std::string quoted = DevScript("https://a.example/\"x\\", "o", {});
  EXPECT_NE(quoted.find(R"(backendBaseUrl: "https://a.example/\"x\\",)"), std::string::npos)
      << quoted;
  EXPECT_NE(quoted.find("agents: []\n"), std::string::npos);
}

// A timeout of 0 turns Wait into a poll, so each check tells whether a reload is pending at that
// moment and consumes it if so.
TEST(ReloadHub, PendingReloadsMergeAndLeftStreamsGetNone) {
  ReloadHub hub;
  auto fast = hub.Subscribe();
  auto slow = hub.Subscribe();
  hub.Broadcast();
  EXPECT_TRUE(fast->Wait(std::chrono::milliseconds(0)));
  // After the loop `slow` has six broadcasts behind it, one from before and five from here, and
  // `fast` has five, having consumed the first. One Wait must clear either backlog.
  for (int i = 0; i < 5; ++i) {
    hub.Broadcast();  // the slow client never reads in between
  }
  EXPECT_TRUE(slow->Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(slow->Wait(std::chrono::milliseconds(0))) << "six reloads merge into one";
  EXPECT_TRUE(fast->Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(fast->Wait(std::chrono::milliseconds(0)));

  // The test's own shared_ptr keeps the subscription alive after it leaves the hub, so waiting on
  // it is still valid; it just gets no further broadcasts.
  hub.Unsubscribe(slow);
  EXPECT_EQ(hub.size(), 1u);
  hub.Broadcast();
  EXPECT_FALSE(slow->Wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(fast->Wait(std::chrono::milliseconds(0)));
}

// The order of the two threads does not matter: a broadcast that comes before Wait stays pending
// and is found at once. The 20 seconds are an upper bound for a slow machine, not a delay.
TEST(ReloadHub, WaitWakesOnBroadcastFromAnotherThread) {
  ReloadHub hub;
  auto sub = hub.Subscribe();
  std::thread t([&] { hub.Broadcast(); });
  EXPECT_TRUE(sub->Wait(std::chrono::seconds(20)));
  t.join();
}

TEST(TreeWatch, ReportsNewAndChangedFilesOnly) {
  testing::TempDir dir;
  const fs::path web = dir.path() / "web";
  TreeWatch watch(web);
  // A missing directory counts as an empty tree, so a watcher can start before web/ exists and
  // pick the files up once they appear.
  EXPECT_FALSE(watch.Scan()) << "no web/ directory: nothing to report";

  dir.Write("web/index.html", "<p>");
  dir.Write("web/app.js", "1");
  dir.Write("web/css/styles.css", "a{}");
  EXPECT_TRUE(watch.Scan()) << "the first scan sees every file";
  EXPECT_FALSE(watch.Scan()) << "nothing changed";

  struct Step {
    const char* name;
    std::function<void()> change;
    bool reported;
  };
  // The steps build on one another: each starts from the tree and the recorded times that the
  // previous one left, so reordering them can change the expected results.
  const Step steps[] = {
      {"three files saved together",
       [&] {
         Touch(web / "index.html", 10);
         Touch(web / "app.js", 10);
         Touch(web / "css/styles.css", 10);
       },
       true},
      {"a deleted file", [&] { fs::remove(web / "app.js"); }, false},
      {"a new file in a new directory", [&] { dir.Write("web/img/logo.svg", "<svg/>"); }, true},
      {"an older time counts too", [&] { Touch(web / "index.html", -3600); }, true},
      {"content changed, time kept",
       [&] {
         // Writing moves the modification time, so the old one is saved and put back. This pins
         // down that the scan compares times and not contents.
         const auto t = fs::last_write_time(web / "index.html");
         dir.Write("web/index.html", "<p>changed");
         fs::last_write_time(web / "index.html", t);
       },
       false},
      {"a new directory alone", [&] { fs::create_directories(web / "empty"); }, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // The first scan gives the step's result; the second must be false, which shows that the first
    // also stored the new times. Three files changed together still make one true.
    EXPECT_EQ(watch.Scan(), s.reported);
    EXPECT_FALSE(watch.Scan()) << "reported once";
  }
}

TEST(ListenWithRetry, PortSelection) {
  // An empty handler is enough, since the test makes no request and looks at the choice of port
  // alone.
  const support::ServerHandler none = [](const support::ServerRequest&, support::ResponseWriter&) {
  };

  auto any = listenWithRetry(0, 5, none);
  ASSERT_TRUE(any) << any.error().what();
  EXPECT_GT((*any)->port(), 0);

  // Port p is held and p + 1 is free, so two attempts are just enough: the first fails with
  // address in use and the second binds p + 1.
  auto busy = BusyPortWithFreeSuccessor();
  ASSERT_NE(busy, nullptr);
  const int p = busy->port();
  auto next = listenWithRetry(p, 2, none);
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ((*next)->port(), p + 1);

  // With one attempt the range in the message starts and ends at p. The system's own error is kept
  // inside the text, and isAddrInUse must still recognise it.
  auto all = listenWithRetry(p, 0, none);  // attempts below 1 count as 1
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().what(), "ports " + std::to_string(p) + "\u2013" + std::to_string(p) +
                                    " are all in use \u2014 stop a conflicting process or run: "
                                    "kestal dev --port "
                                    "<other> (last error: listen tcp 127.0.0.1:" +
                                    std::to_string(p) + ": bind: address already in use)");
  EXPECT_TRUE(isAddrInUse(all.error()));

  // Numbers outside the port range fail with a different message and must not count as address in
  // use, because trying the next port would not help.
  for (const int bad : {-1, 70000}) {
    SCOPED_TRACE(bad);
    auto r = listenWithRetry(bad, 1, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "devserver: listen on 127.0.0.1:" + std::to_string(bad) +
                                    ": listen tcp: address " + std::to_string(bad) +
                                    ": invalid port");
    EXPECT_FALSE(isAddrInUse(r.error()));
  }
}

// A dev server on a free port running on its own thread, stopped by
// cancellation.
class RunningServer {
 public:
  // Returns once the server accepts requests or has failed to start, so tests can connect straight
  // away. Port 0 by default keeps tests from competing for a fixed number. A clock passed in must
  // outlive this object, since the server keeps a reference to it.
  RunningServer(const fs::path& project, std::vector<std::string> agents,
                std::string backend = "https://api.example.com/", int port = 0,
                const support::Clock* clock = nullptr)
      : server_(port, std::move(backend), std::move(agents), project, out_, err_,
                clock != nullptr ? *clock : clock_) {
    // Carries the bound address from the server thread to the constructor, which blocks on it. It
    // is fulfilled by the ready callback, or with an empty string when run fails before serving;
    // without that second path a failed start would hang the test.
    std::promise<std::string> ready;
    auto bound = ready.get_future();
    thread_ = std::thread([this, &ready] {
      result_ = server_.run(cancel_, [&ready](const std::string& addr) { ready.set_value(addr); });
      if (!result_) {
        ready.set_value("");
      }
    });
    const std::string addr = bound.get();
    port_ = addr.empty() ? 0 : std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~RunningServer() { Stop(); }
  // May be called repeatedly, and the destructor calls it too: later calls skip the join and
  // return the same result. The result is read after the join because the server thread writes it.
  Expected<void> Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
    return result_;
  }
  // Waits for the server to end by itself, without cancelling it. A later Stop finds the thread
  // already joined and just returns the result.
  void Join() { thread_.join(); }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Proxy settings from the environment are ignored so that loopback requests go straight to the
  // server, and redirects are not followed so that tests can see the 301 itself. A transport
  // failure is recorded and yields a default response, so the calling test carries on.
  support::HttpResponse Get(std::string_view path, support::Headers headers = {}) {
    auto r = http_.Send({.url = url(path),
                         .headers = std::move(headers),
                         .timeout = std::chrono::seconds(20),
                         .proxy_from_env = false,
                         .follow_redirects = false});
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : support::HttpResponse{};
  }
  // Read the captured output after the server thread has ended: the server writes to these streams
  // from that thread, and nothing here locks them.
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  // Declaration order matters: the streams and the clock come before the server, which holds
  // references to them, so they are built first and destroyed last.
  std::ostringstream out_;
  std::ostringstream err_;
  support::CancelToken cancel_;
  support::SystemClock clock_;
  Server server_;
  Expected<void> result_;
  std::thread thread_;
  int port_ = 0;
  support::CurlTransport http_;
};

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lies beside web/, not in it. The word "secret" is the marker that must not turn up in a
    // response.
    project_.Write("kestal.config.json", R"({"secret": true})");
    project_.Write("web/index.html",
                   "<script src=\"/__kestal_embed_dev.js\"></script><p>hello</p>");
    project_.Write("web/app.js", "console.log(1)");
    // The length is given because the data begins with a NUL byte, at which a plain C string would
    // end.
    project_.Write("web/data.bin", std::string("\x00\x01\x02", 3));
    // The ampersand needs escaping in two ways in a directory listing: %26 in the link and &amp;
    // in the visible text. The directory has no index.html, so a listing is what it gets.
    project_.Write("web/docs/a&b.txt", "text");
  }
  testing::TempDir project_;
};

TEST_F(DevServerTest, ServesRoutesWithTheirHeaders) {
  // The agents are given out of order on purpose: both the script and the banner must show them
  // sorted.
  RunningServer server(project_.path(), {"zeta", "alpha"});
  ASSERT_GT(server.port(), 0);
  const std::string origin = "http://localhost:" + std::to_string(server.port());

  auto script = server.Get("/__kestal_embed_dev.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "application/javascript");
  EXPECT_EQ(script.Header("Cache-Control"), "no-store");
  EXPECT_EQ(script.body, DevScript("https://api.example.com/", origin, {"alpha", "zeta"}));

  struct Case {
    const char* path;
    int status;
    const char* body;          // nullptr: not checked
    const char* content_type;  // nullptr: not checked
    const char* location;      // nullptr: no Location header
  };
  // Redirect targets are relative and keep the query: /docs gains its slash, /app.js/ loses it
  // through ../app.js, and /index.html?x=1 becomes ./?x=1. The encoded dot-dots must give the same
  // plain 404 as a file that does not exist.
  const Case cases[] = {
      {"/", 200, "<script src=\"/__kestal_embed_dev.js\"></script><p>hello</p>",
       "text/html; charset=utf-8", nullptr},
      {"/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8", nullptr},
      {"/data.bin", 200, nullptr, "application/octet-stream", nullptr},
      {"/docs/a%26b.txt", 200, "text", "text/plain; charset=utf-8", nullptr},
      {"/missing.css", 404, "404 page not found\n", "text/plain; charset=utf-8", nullptr},
      {"/%2e%2e/kestal.config.json", 404, "404 page not found\n", nullptr, nullptr},
      {"/docs", 301, nullptr, nullptr, "docs/"},
      {"/app.js/", 301, nullptr, nullptr, "../app.js"},
      {"/index.html?x=1", 301, nullptr, nullptr, "./?x=1"},
      {"/docs/", 200,
       "<!doctype html>\n<meta name=\"viewport\" "
       "content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a%26b.txt\">a&amp;b.txt</a>\n</pre>\n",
       "text/html; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = server.Get(c.path);
    EXPECT_EQ(r.status, c.status);
    // Checked for each case, so errors and redirects have to carry the header too, not just files.
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.content_type != nullptr) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    EXPECT_EQ(r.Header("Location"),
              c.location == nullptr ? std::nullopt : std::optional<std::string>(c.location));
  }

  auto first = server.Get("/app.js");
  const auto modified = first.Header("Last-Modified");
  // Sending the server's own date back means nothing has changed since, so the answer is 304.
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(server.Get("/app.js", {{"If-Modified-Since", *modified}}).status, 304);

  // Stopping joins the server thread, so the output below is complete when it is compared.
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(server.out(),
            "kestal dev \u2014 local embed dev server\n"
            "  Origin:  " +
                origin +
                "\n"
                "  Agents:  alpha, zeta\n"
                "  Hot reload:    " +
                origin +
                "/__kestal_dev_sse\n"
                "\n"
                "Listening on " +
                origin + "\n");
  EXPECT_EQ(server.err(), "") << "no port notice for port 0, no missing-script warning";
}

TEST_F(DevServerTest, ByteRangesAndHeadAsAFileServerDoesThem) {
  // Ten bytes whose value equals their offset, so an expected body shows directly which positions
  // were sent.
  project_.Write("web/digits.txt", "0123456789");
  RunningServer server(project_.path(), {"a"});
  ASSERT_GT(server.port(), 0);
  const std::string modified = server.Get("/digits.txt").Header("Last-Modified").value_or("");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::string name;
    support::Headers headers;
    int status;
    std::string body;
    std::optional<std::string> content_range;
  };
  // Positions are inclusive and the size is 10. A suffix of 3 starts at 10 - 3 = 7, and one of 30
  // is cut to the whole file. A start of 10 is already past the last byte, 9, hence 416. The
  // ranges 0-6 and 3-9 add up to 7 + 7 = 14 bytes, more than the file, so the answer is a plain
  // 200.
  const std::vector<Case> cases = {
      {"no range", {}, 200, "0123456789", std::nullopt},
      {"closed range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"suffix longer than the file", {{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"unsatisfiable ranges are skipped",
       {{"Range", "bytes=20-30, 1-1"}},
       206,
       "1",
       "bytes 1-1/10"},
      {"start past the file",
       {{"Range", "bytes=10-"}},
       416,
       "416 requested range not satisfiable\n",
       "bytes */10"},
      {"ranges adding up to more than the file get the whole file",
       {{"Range", "bytes=0-6,3-9"}},
       200,
       "0123456789",
       std::nullopt},
      {"reversed range is ignored", {{"Range", "bytes=5-2"}}, 200, "0123456789", std::nullopt},
      {"unknown unit is ignored", {{"Range", "lines=1-2"}}, 200, "0123456789", std::nullopt},
      {"If-Range of the current date",
       {{"Range", "bytes=0-0"}, {"If-Range", modified}},
       206,
       "0",
       "bytes 0-0/10"},
      {"If-Range of another date",
       {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       200,
       "0123456789",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server.Get("/digits.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    if (c.status != 416) {
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    }
  }

  // Several ranges: one multipart body, each part with its own type and range.
  auto multi = server.Get("/digits.txt", {{"Range", "bytes=0-1, -2"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // Taken from the header, so the body check below works with whatever boundary the server chose.
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 24u);
  // The suffix -2 resolves to bytes 8-9. Each part ends in a line break before the next boundary,
  // and the last boundary has two extra dashes.
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Range: bytes 8-9/10\r\n\r\n89\r\n--" +
                            boundary + "--\r\n");
  EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));

  // Parts are held in memory: past 256 KiB in all, the whole file goes out instead.
  project_.Write("web/big.txt", std::string(1 << 20, 'x'));
  // The parts come to 1 + 262144 = 262145 bytes, one over 256 KiB but far below the file's 1 MiB.
  // It is therefore the memory limit that is tested here, not the rule about ranges adding up to
  // more than the file.
  auto big = server.Get("/big.txt", {{"Range", "bytes=0-0,-262144"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 1u << 20);

  // HEAD: the headers a GET would get, the full length, and no body; the connection
  // then carries the next request.
  testing::StreamReader conn(server.port());
  const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
  // Both requests go out in one write, so the second is already waiting while the first is
  // answered. Its range gives it status 206, which is how the two responses are told apart below.
  ASSERT_TRUE(conn.Send("HEAD /digits.txt HTTP/1.1\r\n" + host +
                        "\r\nGET /digits.txt HTTP/1.1\r\n" + host +
                        "Range: bytes=9-\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(conn.WaitForClose());
  const std::string& got = conn.received();
  const size_t second = got.find("HTTP/1.1 206");
  ASSERT_NE(second, std::string::npos) << got;
  const std::string head = got.substr(0, second);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  // The text before the second status line must end with the blank line after the headers: a body
  // sent for HEAD would sit in between and break this.
  EXPECT_TRUE(head.ends_with("Connection: keep-alive\r\n\r\n")) << head;
  EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\n9")) << got;
}

// What a hostile local client (or a web page through a rebound DNS name) may send, and
// the one answer each gets. Nothing above web/ is ever served, and the server goes on
// answering ordinary requests afterwards.
TEST_F(DevServerTest, HostileRequestsGetTheirRefusals) {
  RunningServer server(project_.path(), {"a"});
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  const std::string local = "Host: localhost:" + port + "\r\n";
  // Asks for the connection to be closed, because the loop below waits for the end of the stream.
  // The requests written out in full carry no such header and rely on the server closing after it
  // refuses them.
  const auto get = [&](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // the start of the status line
  };
  const Case cases[] = {
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9), "400"},
      {"words, no version", "hello there\r\n\r\n", "400"},
      {"HTTP/0.9", "GET /app.js\r\n", "400"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505"},
      {"bare LF", "GET /app.js HTTP/1.1\n" + local + "\n", "400"},
      {"1 MB of headers",
       "GET / HTTP/1.1\r\n" + local + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", "431"},
      {"negative Content-Length", "POST / HTTP/1.1\r\n" + local + "Content-Length: -1\r\n\r\n",
       "400"},
      {"huge Content-Length",
       "POST / HTTP/1.1\r\n" + local + "Content-Length: 99999999999999999999\r\n\r\n", "413"},
      {"chunked body",
       "POST / HTTP/1.1\r\n" + local + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
      {"dot-dots", get("/../kestal.config.json", local), "404"},
      {"encoded dot-dots", get("/%2e%2e/kestal.config.json", local), "404"},
      {"encoded slashes", get("/..%2f..%2fkestal.config.json", local), "404"},
      {"encoded slash inside web/", get("/docs%2fa%26b.txt", local), "200"},
      {"backslashes", get("/..\\kestal.config.json", local), "404"},
      {"encoded backslashes", get("/%5c..%5ckestal.config.json", local), "404"},
      {"NUL", get("/app.js%00.html", local), "404"},
      {"overlong UTF-8 dots", get("/%c0%ae%c0%ae/kestal.config.json", local), "404"},
      {"absolute URI", get("http://localhost:" + port + "/app.js", local), "400"},
      {"foreign Host", get("/app.js", "Host: attacker.example:" + port + "\r\n"), "403"},
      {"loopback name on another port", get("/app.js", "Host: localhost:1\r\n"), "403"},
      {"look-alike name", get("/app.js", "Host: localhost.attacker.example:" + port + "\r\n"),
       "403"},
      {"no port", get("/app.js", "Host: localhost\r\n"), "403"},
      {"two Hosts", get("/app.js", local + "Host: attacker.example\r\n"), "400"},
      {"localhost", get("/app.js", local), "200"},
      {"127.0.0.1", get("/app.js", "Host: 127.0.0.1:" + port + "\r\n"), "200"},
      {"[::1]", get("/app.js", "Host: [::1]:" + port + "\r\n"), "200"},
      {"upper case", get("/app.js", "Host: LOCALHOST:" + port + "\r\n"), "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the previous one has been closed and a malformed
    // request must not affect the next.
    testing::StreamReader conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    ASSERT_TRUE(conn.WaitForClose());
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 " + c.status + " ")) << conn.received();
    EXPECT_EQ(conn.received().find("secret"), std::string::npos) << "leaked a file above web/";
  }
  EXPECT_EQ(server.Get("/app.js").body, "console.log(1)");
}

TEST_F(DevServerTest, ReloadEventOnEveryOpenStreamAfterAChange) {
  RunningServer server(project_.path(), {"a"});
  ASSERT_GT(server.port(), 0);
  testing::StreamReader page1(server.port(), "/__kestal_dev_sse");
  testing::StreamReader page2(server.port(), "/__kestal_dev_sse");
  // The end of the headers shows that the stream has been answered, so the header checks below
  // have the complete block to search.
  ASSERT_TRUE(page1.WaitFor("\r\n\r\n"));
  ASSERT_TRUE(page2.WaitFor("\r\n\r\n"));
  for (const char* header : {"Content-Type: text/event-stream", "Cache-Control: no-cache",
                             "Connection: keep-alive", "Access-Control-Allow-Origin: *"}) {
    EXPECT_NE(page1.received().find(header), std::string::npos) << header;
  }
  EXPECT_EQ(page1.received().find("Connection: close"), std::string::npos)
      << "one Connection header only";
  // The first event may be the watcher's initial scan; the second needs a
  // change that was made after the first event arrived.
  Touch(project_.path() / "web/app.js", 10);
  ASSERT_TRUE(page1.WaitFor(kReloadEvent, 1));
  Touch(project_.path() / "web/app.js", 20);
  // The number is the total since the connection opened, not since the last call. The second page
  // is asked for one event, because reloads that pile up on a stream may merge.
  ASSERT_TRUE(page1.WaitFor(kReloadEvent, 2));
  ASSERT_TRUE(page2.WaitFor(kReloadEvent, 1));

  const std::string body = page1.received().substr(page1.received().find("\r\n\r\n") + 4);
  // This compares characters, not whole events: a byte that does not occur in kReloadEvent, such
  // as the colon-led comment text of a keep-alive, would be found if it used other letters.
  EXPECT_EQ(body.find_first_not_of(std::string(kReloadEvent)), std::string::npos)
      << "nothing but reload events on the stream: " << body;

  // Shutting down with pages still connected ends the streams and succeeds.
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(page1.WaitForClose());
  EXPECT_EQ(server.out().find("Shutting down"), std::string::npos)
      << "a cancelled run stops quietly";
}

// The watcher is paced by the context's clock: each step below is one half-second tick
// the test grants, so no test time passes waiting for scans.
TEST_F(DevServerTest, WatcherScansOncePerTickOfTheContextClock) {
  // Declared before the server so that it is still there when the server's destructor stops the
  // watcher.
  testing::ManualClock clock;
  RunningServer server(project_.path(), {"a"}, "https://api.example.com/", 0, &clock);
  ASSERT_GT(server.port(), 0);
  testing::StreamReader page(server.port(), "/__kestal_dev_sse");
  ASSERT_TRUE(page.WaitFor("\r\n\r\n"));
  // Each tick: advance half a second and wait until the watcher sleeps again, its scan
  // and broadcast done.
  int ticks = 0;
  auto tick = [&] {
    clock.Advance(std::chrono::milliseconds(500));
    // The watcher sleeps once before the first tick, so after tick n it has gone to sleep n + 1
    // times: the first tick waits for call 2, the second for call 3.
    return clock.WaitForSleepCalls(++ticks + 1);
  };
  // The watcher must already be asleep before time is advanced, or the first tick could pass
  // before it starts to wait.
  ASSERT_TRUE(clock.WaitForSleepCalls(1));
  EXPECT_EQ(page.Count(kReloadEvent), 0u) << "no scan before the first tick";

  ASSERT_TRUE(tick());  // the first scan sees every file as new
  ASSERT_TRUE(page.WaitFor(kReloadEvent, 1));

  Touch(project_.path() / "web/app.js", 10);
  Touch(project_.path() / "web/index.html", 10);
  Touch(project_.path() / "web/data.bin", 10);
  ASSERT_TRUE(tick());  // three saves within one tick: one reload
  ASSERT_TRUE(page.WaitFor(kReloadEvent, 2));

  fs::remove(project_.path() / "web/data.bin");
  ASSERT_TRUE(tick());  // a deletion is not noticed
  ASSERT_TRUE(tick());  // nor is a tick without changes

  Touch(project_.path() / "web/app.js", 20);
  ASSERT_TRUE(tick());
  ASSERT_TRUE(page.WaitFor(kReloadEvent, 3));
  // The count adds up over the whole test: one for the first scan, one for the three saves, none
  // for the two quiet ticks and one for the last change.
  EXPECT_EQ(page.Count(kReloadEvent), 3u);
  EXPECT_TRUE(server.Stop());
}

TEST_F(DevServerTest, TerminateSignalShutsDownWithMessage) {
  RunningServer server(project_.path(), {"a"});
  ASSERT_GT(server.port(), 0);
  testing::StreamReader page(server.port(), "/__kestal_dev_sse");
  ASSERT_TRUE(page.WaitFor("\r\n\r\n"));
  // The signal goes to the test process itself. A port above 0 means the ready callback has run,
  // and by then the server is listening for stop signals, so the default action does not kill the
  // process.
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Joining without cancelling proves that the signal ended the run. Calling Stop first would
  // cancel it and hide a signal that was ignored.
  server.Join();
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(server.out().ends_with("\nShutting down dev server...\n")) << server.out();
  EXPECT_TRUE(page.WaitForClose());
}

TEST_F(DevServerTest, WarnsOnlyWhenIndexLacksTheDevScript) {
  struct Case {
    const char* name;
    const char* index;  // nullptr: no index.html
    bool warned;
  };
  const Case cases[] = {
      {"reference present", "<script src=\"/__kestal_embed_dev.js\"></script>", false},
      {"reference missing", "<p>plain</p>", true},
      {"no index.html", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses its own project, because the fixture's index.html already refers to the script and
    // would hide the other two cases.
    testing::TempDir project;
    if (c.index != nullptr) {
      project.Write("web/index.html", c.index);
    }
    RunningServer server(project.path(), {"a"});
    ASSERT_TRUE(server.Stop());
    EXPECT_EQ(server.err(), c.warned ? "Warning: web/index.html does not reference "
                                       "/__kestal_embed_dev.js \u2014 the page will not load the "
                                       "dev script.\n"
                                     : "");
  }
}

TEST_F(DevServerTest, BusyPortMovesToTheNextAndSaysSo) {
  auto busy = BusyPortWithFreeSuccessor();
  ASSERT_NE(busy, nullptr);
  RunningServer server(project_.path(), {"a"}, "https://api.example.com", busy->port());
  // The holder keeps its port until the test ends, so the server has to move up by one.
  EXPECT_EQ(server.port(), busy->port() + 1);
  ASSERT_TRUE(server.Stop());
  // The notice goes to the error stream and names both ports, the one asked for and the one bound.
  EXPECT_EQ(server.err(), "Port " + std::to_string(busy->port()) + " in use; bound to " +
                              std::to_string(busy->port() + 1) + " instead.\n");
}

}  // namespace
}  // namespace kestal::devserver
