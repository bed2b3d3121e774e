// The loopback server with the libcurl client as its peer.
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "testing/sse_client.h"

namespace kestal::support {
namespace {

TEST(LoopbackServer, ServesRequestsWithQueryAndBody) {
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [](const ServerRequest& r, ResponseWriter& w) {
        w.SetStatus(r.path == "/callback" ? 200 : 404);
        w.SetHeader("Content-Type", "text/plain");
        w.Body(r.method + " " + r.path + " code=" + r.Query("code") + " state=" + r.Query("state") +
               " body=" + r.body + " ua=" + std::string(r.Header("x-test")));
      });
  ASSERT_TRUE(server) << server.error().what();
  CurlTransport http;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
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

TEST(LoopbackServer, BusyPortIsReportedAndShutdownFreesIt) {
  auto first = LoopbackServer::Listen("127.0.0.1", 0, [](const ServerRequest&, ResponseWriter&) {});
  ASSERT_TRUE(first);
  const int port = (*first)->port();
  auto second =
      LoopbackServer::Listen("127.0.0.1", port, [](const ServerRequest&, ResponseWriter&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ASSERT_NE(second.error().Find<ListenErrno>(), nullptr);
  EXPECT_EQ(second.error().Find<ListenErrno>()->code, EADDRINUSE);
  (*first)->Shutdown();
  auto again =
      LoopbackServer::Listen("127.0.0.1", port, [](const ServerRequest&, ResponseWriter&) {});
  EXPECT_TRUE(again) << "the port is free after shutdown";
}

TEST(LoopbackServer, StreamsUntilShutdown) {
  std::atomic<int> sent{0};
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [&](const ServerRequest&, ResponseWriter& w) {
        w.SetHeader("Content-Type", "text/event-stream");
        w.BeginStream();
        while (!w.Closed()) {
          if (sent.load() < 3) {
            w.Write("data: tick\n\n");
            ++sent;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  ASSERT_TRUE(server);
  CurlTransport http;
  std::thread stopper([&] {
    while (sent.load() < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*server)->Shutdown(std::chrono::milliseconds(500));
  });
  auto resp = http.Send({.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/sse",
                         .timeout = std::chrono::milliseconds(5000)});
  stopper.join();
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->body, "data: tick\n\ndata: tick\n\ndata: tick\n\n");
}

// Answers "<method> <path> #<n>" where n counts the requests of the server.
Expected<std::unique_ptr<LoopbackServer>> EchoServer(std::atomic<int>& served,
                                                     LoopbackServerOptions options = {}) {
  return LoopbackServer::Listen(
      "127.0.0.1", 0,
      [&served](const ServerRequest& r, ResponseWriter& w) {
        w.SetHeader("Content-Type", "text/plain");
        w.Body(r.method + " " + r.path + " #" + std::to_string(++served));
      },
      options);
}

TEST(LoopbackServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  std::atomic<int> served{0};
  auto server = EchoServer(served);
  ASSERT_TRUE(server);
  testing::StreamReader conn((*server)->port());
  ASSERT_TRUE(
      conn.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
                "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
                "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(conn.WaitForClose());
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

TEST(LoopbackServer, ClosesAfterHttp10AfterBadRequestsAndWhenIdle) {
  std::atomic<int> served{0};
  auto server = EchoServer(served, {.idle_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(server);
  const int port = (*server)->port();

  testing::StreamReader old_client(port);
  ASSERT_TRUE(old_client.Send("GET /old HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old_client.WaitForClose());
  EXPECT_NE(old_client.received().find("Connection: close\r\n\r\nGET /old #1"), std::string::npos)
      << old_client.received();

  testing::StreamReader smuggler(port);
  ASSERT_TRUE(
      smuggler.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /hidden "
                    "HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(smuggler.WaitForClose());
  EXPECT_TRUE(smuggler.received().starts_with("HTTP/1.1 501 Not Implemented\r\n"))
      << smuggler.received();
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
  ASSERT_TRUE(idle.WaitFor("#1"));
  // The grace is far longer than any test may run: only an idle connection that is
  // closed at once lets Shutdown return.
  std::thread stopper([&] { (*server)->Shutdown(std::chrono::hours(1)); });
  EXPECT_TRUE(idle.WaitForClose());
  stopper.join();
}

}  // namespace
}  // namespace kestal::support
