// The loopback server with the libcurl client as its peer.
#include "support/loopback_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/sse_client.h"
#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

// The handler echoes the parsed pieces of the request, so one comparison of the body checks the
// method, path, query decoding, request body and header lookup together. Port 0 takes any free
// port, which lets tests run side by side.
TEST(LoopbackServer, ServesRequestsWithQueryAndBody) {
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [](const ServerRequest& r, ResponseWriter& w) {
        w.SetStatus(r.path == "/callback" ? 200 : 404);
        w.SetHeader("Content-Type", "text/plain");
        // The client sends the header as X-Test and the handler asks for x-test, so the lookup has
        // to ignore case.
        w.Body(r.method + " " + r.path + " code=" + r.Query("code") + " state=" + r.Query("state") +
               " body=" + r.body + " ua=" + std::string(r.Header("x-test")));
      });
  ASSERT_TRUE(server) << server.error().what();
  CurlTransport http;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  // Both query escapes are covered: %2B decodes to a plus sign and a bare + to a space, so a%2Bb+c
  // must reach the handler as "a+b c".
  auto ok = http.Send({.method = "POST",
                       .url = base + "/callback?code=a%2Bb+c&state=s1",
                       .headers = {{"X-Test", "t"}},
                       .body = "payload"});
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "POST /callback code=a+b c state=s1 body=payload ua=t");
  auto missing = http.Send({.url = base + "/other"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The first server has to stay up while the second Listen runs, since its open listener is what
// makes the port busy.
TEST(LoopbackServer, BusyPortIsReportedAndShutdownFreesIt) {
  auto first = LoopbackServer::Listen("127.0.0.1", 0, [](const ServerRequest&, ResponseWriter&) {});
  ASSERT_TRUE(first);
  const int port = (*first)->port();
  auto second =
      LoopbackServer::Listen("127.0.0.1", port, [](const ServerRequest&, ResponseWriter&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // Stops the test before the next line dereferences the detail, which is null when the error
  // carries none.
  ASSERT_NE(second.error().Find<ListenErrno>(), nullptr);
  EXPECT_EQ(second.error().Find<ListenErrno>()->code, EADDRINUSE);
  (*first)->Shutdown();
  // The first server object still exists here, so it is Shutdown and not the destructor that has
  // to give the port back.
  auto again =
      LoopbackServer::Listen("127.0.0.1", port, [](const ServerRequest&, ResponseWriter&) {});
  EXPECT_TRUE(again) << "the port is free after shutdown";
}

// A streamed response ends with its connection, so the client's Send returns only once the server
// closes. The handler writes three events and then idles until shutdown makes Closed() true.
TEST(LoopbackServer, StreamsUntilShutdown) {
  // The handler's thread and the stopper both use the counter, hence the atomic. It is declared
  // before the server, so it is destroyed after it and outlives the handler that refers to it.
  std::atomic<int> sent{0};
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [&](const ServerRequest&, ResponseWriter& w) {
        w.SetHeader("Content-Type", "text/event-stream");
        w.BeginStream();
        while (!w.Closed()) {
          // The count goes up after the write, so when the stopper reads 3 all three events have
          // been written and the shutdown cannot cut one off.
          if (sent.load() < 3) {
            w.Write("data: tick\n\n");
            ++sent;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  ASSERT_TRUE(server);
  CurlTransport http;
  // Shutdown needs a thread of its own because Send blocks the test's thread until the stream
  // ends.
  std::thread stopper([&] {
    while (sent.load() < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*server)->Shutdown(std::chrono::milliseconds(500));
  });
  auto resp = http.Send({.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/sse",
                         .timeout = std::chrono::milliseconds(5000)});
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the process.
  stopper.join();
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->body, "data: tick\n\ndata: tick\n\ndata: tick\n\n");
}

// Answers "<method> <path> #<n>" where n counts the requests of the server.
Expected<std::unique_ptr<LoopbackServer>> EchoServer(std::atomic<int>& served,
                                                     LoopbackServerOptions options = {}) {
  // The handler keeps a reference to `served`, so callers declare the counter before the server.
  // It is atomic because several workers may run the handler at once, and the first request gets
  // #1.
  return LoopbackServer::Listen(
      "127.0.0.1", 0,
      [&served](const ServerRequest& r, ResponseWriter& w) {
        w.SetHeader("Content-Type", "text/plain");
        w.Body(r.method + " " + r.path + " #" + std::to_string(++served));
      },
      options);
}

// Four requests go out in one send and their answers must come back in the same order. The
// handler's running number shows that the requests were also handled in that order.
TEST(LoopbackServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  std::atomic<int> served{0};
  auto server = EchoServer(served);
  ASSERT_TRUE(server);
  testing::StreamReader conn((*server)->port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string((*server)->port()) + "\r\n";
  // Nothing separates "body" from the GET after it: only Content-Length: 4 tells the server where
  // the next request starts. The last request asks for the close that the test then waits for.
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\n" + host + "\r\nHEAD /b HTTP/1.1\r\n" + host +
                        "\r\nPOST /c HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nbody" +
                        "GET /d HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  ASSERT_TRUE(conn.WaitForClose());
  // The lengths follow from the echo: "GET /a #1" is 9 bytes and "POST /c #3" is 10. HEAD runs the
  // handler too and uses up #2, so it announces the 10 bytes of "HEAD /b #2" without sending them.
  EXPECT_EQ(conn.received(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: keep-alive\r\n\r\nGET /a #1"
            // HEAD: the length of the body a GET would get, and no body.
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
            "Connection: keep-alive\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
            "Connection: keep-alive\r\n\r\nPOST /c #3"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nGET /d #4");
}

// Three ways for a connection to end on one server: an HTTP/1.0 request, a refused request and the
// idle time-out. The shared counter links them: /old is #1 and /once is #2 only if the refused
// request in between was not counted.
TEST(LoopbackServer, ClosesAfterHttp10AfterBadRequestsAndWhenIdle) {
  std::atomic<int> served{0};
  auto server = EchoServer(served, {.idle_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(server);
  const int port = (*server)->port();

  testing::StreamReader old_client(port);
  ASSERT_TRUE(old_client.Send("GET /old HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old_client.WaitForClose());
  // The close alone would prove little, as the 20 ms idle time-out also ends an answered
  // connection. The Connection: close header shows that the server chose to end it after this
  // response.
  EXPECT_NE(old_client.received().find("Connection: close\r\n\r\nGET /old #1"), std::string::npos)
      << old_client.received();

  // The chunked body is refused with a 501, and the connection must end there: the bytes behind
  // the refused head may not be read as a request of their own.
  testing::StreamReader smuggler(port);
  ASSERT_TRUE(
      smuggler.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /hidden "
                    "HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(smuggler.WaitForClose());
  EXPECT_TRUE(smuggler.received().starts_with("HTTP/1.1 501 Not Implemented\r\n"))
      << smuggler.received();
  // The echo handler puts the path into its answer, so "hidden" would appear here if the trailing
  // bytes had been served.
  EXPECT_EQ(smuggler.received().find("hidden"), std::string::npos);

  // A kept-alive connection with no next request ends after the idle time-out.
  testing::StreamReader idle(port);
  ASSERT_TRUE(idle.Send("GET /once HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.WaitForClose());
  EXPECT_NE(idle.received().find("Connection: keep-alive\r\n\r\nGET /once #2"), std::string::npos)
      << idle.received();
  EXPECT_EQ(served.load(), 2) << "the refused request reached no handler";
}

TEST(LoopbackServer, ShutdownEndsIdleKeptAliveConnections) {
  std::atomic<int> served{0};
  auto server = EchoServer(served);
  ASSERT_TRUE(server);
  testing::StreamReader idle((*server)->port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  // Waiting for the answer puts the connection into the kept-alive state before shutdown starts;
  // earlier, it could still count as a request at work.
  ASSERT_TRUE(idle.WaitFor("#1"));
  // The grace is far longer than any test may run: only an idle connection that is
  // closed at once lets Shutdown return.
  std::thread stopper([&] { (*server)->Shutdown(std::chrono::hours(1)); });
  EXPECT_TRUE(idle.WaitForClose());
  stopper.join();
}

// A handler that holds "/hold" requests until released, streams "/events" until the
// peer leaves, and answers anything else at once.
class HoldingServer {
 public:
  // The handler captures `this` and may run as soon as Listen returns. That works because the
  // members are all initialised before the constructor's body, and Handle does not use `server_`.
  explicit HoldingServer(LoopbackServerOptions options) {
    auto listening = LoopbackServer::Listen(
        "127.0.0.1", 0, [this](const ServerRequest& r, ResponseWriter& w) { Handle(r, w); },
        options);
    if (listening) {
      server_ = std::move(*listening);
    }
  }
  // The order matters. Held handlers wait on the condition variable and do not notice a shutdown,
  // so they are released first. The server is then stopped in the body, while the mutex and
  // condition variable its handlers use still exist.
  ~HoldingServer() {
    Release();
    if (server_) {
      server_->Shutdown();
    }
  }
  // A failed Listen leaves `server_` null and gives port 0, which the tests check for before they
  // connect.
  [[nodiscard]] int port() const { return server_ ? server_->port() : 0; }
  std::string Request(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\n\r\n";
  }
  // Waits (up to 20 s) until `n` handlers hold their requests.
  bool Holding(int n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so handlers that arrived before this call are
    // counted too. False means that the time ran out.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Runs on several threads at once; `holding_` and `released_` are touched only under `mu_`.
  void Handle(const ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/events") {
      if (w.BeginStream()) {
        w.Write("data: open\n\n");
        while (!w.Closed()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      return;
    }
    if (r.path == "/hold") {
      std::unique_lock lock(mu_);
      ++holding_;
      // Held handlers and Holding() wait on the same condition variable for different things, so
      // every waiter has to be woken to check its own condition.
      cv_.notify_all();
      // The wait gives up the mutex while it blocks, which lets further "/hold" requests come in
      // and be counted.
      cv_.wait(lock, [&] { return released_; });
    }
    w.Body("done " + r.path);
  }

  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Never goes down: it counts the requests that ever reached "/hold", not those still waiting
  // there.
  int holding_ = 0;
  // Stays true once set, so a "/hold" request that arrives after Release() is answered without
  // waiting.
  bool released_ = false;
};

TEST(LoopbackServer, PastTheConnectionCapASilentConnectionMakesRoomElseA503) {
  {
    // Two connections that never send a byte: the older one gives way.
    HoldingServer server({.max_connections = 2});
    ASSERT_GT(server.port(), 0);
    testing::StreamReader silent_old(server.port());
    testing::StreamReader silent_new(server.port());
    testing::StreamReader client(server.port());
    ASSERT_TRUE(client.Send(server.Request("/now")));
    ASSERT_TRUE(client.WaitFor("done /now")) << client.received();
    EXPECT_TRUE(silent_old.WaitForClose());
    // The dropped connection had asked for nothing, so it is closed without a response, not even a
    // 503.
    EXPECT_EQ(silent_old.received(), "");
  }
  // Two requests at work leave nothing to drop: the next client is refused.
  HoldingServer server({.max_connections = 2});
  ASSERT_GT(server.port(), 0);
  testing::StreamReader first(server.port());
  testing::StreamReader second(server.port());
  ASSERT_TRUE(first.Send(server.Request("/hold")));
  ASSERT_TRUE(second.Send(server.Request("/hold")));
  // Both requests must have reached their handlers before the third client connects. A connection
  // still waiting for its request could be dropped to make room, and the third would then be let
  // in.
  ASSERT_TRUE(server.Holding(2));
  testing::StreamReader refused(server.port());
  ASSERT_TRUE(refused.Send(server.Request("/late")));
  ASSERT_TRUE(refused.WaitForClose());
  EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      << refused.received();
  server.Release();
  EXPECT_TRUE(first.WaitFor("done /hold"));
  EXPECT_TRUE(second.WaitFor("done /hold"));
}

// Covers both limits on streams: open ones must leave the only worker free for ordinary requests,
// and one past the cap is refused.
TEST(LoopbackServer, EventStreamsNeitherStarveRequestsNorGrowPastTheirCap) {
  // One worker: each stream must leave the pool, or the second request would wait.
  HoldingServer server({.workers = 1, .max_streams = 2});
  ASSERT_GT(server.port(), 0);
  testing::StreamReader a(server.port(), "/events");
  testing::StreamReader b(server.port(), "/events");
  // Both streams have to be open before the third is tried, so that the two places are certainly
  // taken.
  ASSERT_TRUE(a.WaitFor("data: open"));
  ASSERT_TRUE(b.WaitFor("data: open"));
  testing::StreamReader c(server.port(), "/events");
  ASSERT_TRUE(c.WaitForClose());
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c.received();
  EXPECT_EQ(c.received().find("data: open"), std::string::npos);

  testing::StreamReader plain(server.port());
  ASSERT_TRUE(plain.Send(server.Request("/file")));
  EXPECT_TRUE(plain.WaitFor("done /file")) << plain.received();

  // A stream that ends gives its place back.
  a.Close();
  // The server learns of the closed peer only when the handler next calls Closed(), so the place
  // comes free a little later and early attempts may be refused. Stream `b` still holds the other
  // place, so success means that the one from `a` was returned.
  bool reopened = false;
  for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
    testing::StreamReader again(server.port(), "/events");
    reopened = again.WaitFor("data: open", 1, std::chrono::seconds(5));
    if (!reopened) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(reopened);
}

// Peers that go away at each stage of an answer: the write that finds them gone ends their
// connection only. A file answer goes out through sendfile(), which cannot be told not to
// raise SIGPIPE: without the server's own protection this whole test process dies.
TEST(LoopbackServer, PeersThatHangUpMidAnswerEndOnlyTheirConnection) {
  // 8 MiB, far more than a socket buffer usually takes at once, so the server is still in the
  // middle of the body when the peer resets.
  constexpr size_t kLarge = 8 << 20;
  kestal::testing::TempDir dir;
  const std::string file = (dir.path() / "big.bin").string();
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file gives it its full length without writing any data.
    ASSERT_EQ(::ftruncate(fd, kLarge), 0);
    ::close(fd);
  }
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [&](const ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/file") {
          // Each request opens the file anew because the writer takes ownership of the descriptor.
          w.FileBody(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0, kLarge);
        } else if (r.path == "/buffered") {
          w.Body(std::string(kLarge, 'b'));
        } else if (r.path == "/events" && w.BeginStream()) {
          // A failed Write is the loop's way out: it ends the handler once the peer is gone.
          while (w.Write("data: tick\n\n")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        } else {
          w.Body("done " + r.path);
        }
      });
  ASSERT_TRUE(server) << server.error().what();
  const int port = (*server)->port();
  auto get = [&](std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
  };

  struct Stage {
    std::string name;
    std::string request;
    // When empty, the peer resets right after sending. Otherwise the text fixes the stage: a blank
    // line means the headers are through and the body is under way.
    std::string read_first;  // what arrives before the peer resets
  };
  const std::vector<Stage> stages = {
      {"in the request head", "GET /small HTTP/1.1\r\nHo", ""},
      {"before the answer's headers", get("/buffered"), ""},
      {"in the body of a file answer", get("/file"), "\r\n\r\n"},
      {"in a buffered body (as multipart ranges are)", get("/buffered"), "\r\n\r\n"},
      {"on an event stream", get("/events"), "data: tick"},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    // 200 rounds far exceed the four default workers, so if each hang-up cost a worker, none would
    // be left for the request after the loop. They also stay below the default cap of 256 streams.
    for (int i = 0; i < 200; ++i) {
      kestal::testing::StreamReader peer(port);
      ASSERT_TRUE(peer.Send(stage.request));
      if (!stage.read_first.empty()) {
        ASSERT_TRUE(peer.WaitFor(stage.read_first)) << peer.received().substr(0, 200);
      }
      peer.Reset();
    }
    // A fresh connection must still get its answer after all the resets of this stage.
    kestal::testing::StreamReader next(port);
    ASSERT_TRUE(next.Send(get("/small")));
    EXPECT_TRUE(next.WaitFor("done /small")) << next.received();
  }
}

}  // namespace
}  // namespace kestal::support

namespace kestal::support {
namespace {

// Matches by prefix, so "/quick" and "/quick1" to "/quick40" all run on the event loop.
bool QuickPath(const ServerRequest& r) { return r.path.starts_with("/quick"); }

TEST(LoopbackServer, RequestsAnsweredOnTheLoopNeedNoFreeWorker) {
  // The only worker is held; a request the loop answers itself still gets through.
  HoldingServer server({.workers = 1, .runs_inline = QuickPath});
  ASSERT_GT(server.port(), 0);
  testing::StreamReader held(server.port());
  ASSERT_TRUE(held.Send(server.Request("/hold")));
  // The only worker must be taken before the next requests are sent, or it could answer them
  // itself and the test would prove nothing.
  ASSERT_TRUE(server.Holding(1));
  testing::StreamReader quick(server.port());
  ASSERT_TRUE(quick.Send(server.Request("/quick")));
  EXPECT_TRUE(quick.WaitFor("done /quick")) << quick.received();
  testing::StreamReader queued(server.port());
  ASSERT_TRUE(queued.Send(server.Request("/later")));
  // This shows that "/quick" got through because of where it ran, not because a worker was free.
  EXPECT_FALSE(queued.WaitFor("done /later", 1, std::chrono::milliseconds(300)))
      << "a request for a worker waits while the only worker is held";
  server.Release();
  EXPECT_TRUE(held.WaitFor("done /hold"));
  EXPECT_TRUE(queued.WaitFor("done /later"));
}

// A stream lasts as long as its peer stays, and on the loop thread it would hold up every other
// connection. BeginStream therefore returns false there, even though the stream cap is nowhere
// near reached.
TEST(LoopbackServer, AStreamBegunOnTheLoopIsRefused) {
  auto server = LoopbackServer::Listen("127.0.0.1", 0,
                                       [](const ServerRequest&, ResponseWriter& w) {
                                         if (w.BeginStream()) {
                                           w.Write("data: open\n\n");
                                         }
                                       },
                                       {.runs_inline = [](const ServerRequest&) { return true; }});
  ASSERT_TRUE(server);
  testing::StreamReader stream((*server)->port(), "/quick-events");
  ASSERT_TRUE(stream.WaitForClose());
  EXPECT_TRUE(stream.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      << stream.received();
  EXPECT_EQ(stream.received().find("data: open"), std::string::npos);
}

TEST(LoopbackServer, ManyPipelinedRequestsOnTheLoopAreAnsweredInOrder) {
  // More than the loop answers in one go: the rest pass through the workers, in order.
  std::atomic<int> served{0};
  auto server = EchoServer(served, {.runs_inline = QuickPath});
  ASSERT_TRUE(server);
  testing::StreamReader conn((*server)->port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string((*server)->port()) + "\r\n";
  constexpr int kRequests = 40;
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) {
    // Only the last request asks for a close, so the other 39 keep the connection open and the end
    // of the connection marks the end of all answers.
    requests += "GET /quick" + std::to_string(i) + " HTTP/1.1\r\n" + host +
                (i == kRequests ? "Connection: close\r\n" : "") + "\r\n";
  }
  ASSERT_TRUE(conn.Send(requests));
  ASSERT_TRUE(conn.WaitForClose());
  size_t at = 0;
  for (int i = 1; i <= kRequests; ++i) {
    // The path number and the running count must agree, as in "GET /quick7 #7", which ties the
    // order of handling to the order of sending. The space after the path keeps /quick1 from
    // matching /quick10.
    const std::string body = "GET /quick" + std::to_string(i) + " #" + std::to_string(i);
    // Each search starts behind the previous match, so an answer that came too early is not found
    // and fails the test.
    const size_t found = conn.received().find(body, at);
    ASSERT_NE(found, std::string::npos) << "response " << i << " missing or out of order";
    at = found + body.size();
  }
  // Exactly 40 handler runs: no request was handled twice on its way between the loop and the
  // workers.
  EXPECT_EQ(served.load(), kRequests);
}

}  // namespace
}  // namespace kestal::support
