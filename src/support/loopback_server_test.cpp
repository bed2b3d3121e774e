// The loopback server with the libcurl client as its peer.
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace kestal::support {
namespace {

TEST(LoopbackServer, ServesRequestsWithQueryAndBody) {
  auto server =
      LoopbackServer::Listen("127.0.0.1", 0, [](const ServerRequest& r, ResponseWriter& w) {
        w.SetStatus(r.path == "/callback" ? 200 : 404);
        w.SetHeader("Content-Type", "text/plain");
        w.Body(r.method + " " + r.path + " code=" + r.Query("code") + " state=" + r.Query("state") +
               " body=" + r.body + " ua=" + r.Header("x-test"));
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

}  // namespace
}  // namespace kestal::support
