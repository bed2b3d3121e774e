// A small HTTP/1.1 server for the loopback interface: the login callback and the dev
// server. One request per connection, a thread per connection, streaming responses for
// server-sent events, and a graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/error.h"
#include "support/http.h"

namespace kestal::support {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path plus "?query"
  std::string path;    // percent-decoded path
  std::string raw_query;
  Headers headers;
  std::string body;
  std::string remote_addr;

  /// First value of a query parameter (form-decoded), or "" when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  /// First header with the name (case-insensitive), or "".
  [[nodiscard]] std::string Header(std::string_view name) const;
};

class ResponseWriter {
 public:
  ResponseWriter(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  void SetStatus(int status) { status_ = status; }
  void SetHeader(std::string name, std::string value);
  /// Buffered body for an ordinary response (sent when the handler returns).
  void Body(std::string body) { body_ = std::move(body); }
  /// Sends the status line and headers now; later Write calls go straight to the peer.
  bool BeginStream();
  /// Writes a chunk of a streamed response; false when the peer is gone.
  bool Write(std::string_view chunk);
  /// True when the peer closed the connection or the server is shutting down.
  [[nodiscard]] bool Closed() const;

  /// Sends a buffered response if the handler did not stream (called by the server).
  void Finish();

 private:
  bool SendAll(std::string_view data);
  std::string HeaderBlock(bool with_length) const;

  int fd_;
  const std::atomic<bool>& stopping_;
  int status_ = 200;
  Headers headers_;
  std::string body_;
  bool streaming_ = false;
  bool broken_ = false;
};

using ServerHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

/// Detail of a failed Listen: the system's error number (EADDRINUSE, EACCES, ...).
struct ListenErrno {
  int code = 0;
};

class LoopbackServer {
 public:
  /// Binds host:port (port 0 = any free port) and starts serving. A busy port fails with
  /// "listen tcp <host>:<port>: bind: address already in use"; the error carries a
  /// ListenErrno detail.
  [[nodiscard]] static Expected<std::unique_ptr<LoopbackServer>> Listen(std::string host, int port,
                                                                        ServerHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  /// Stops accepting, lets running handlers finish for up to `grace`, then closes the
  /// remaining connections and joins every thread. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  LoopbackServer(int listen_fd, int port, ServerHandler handler);
  void AcceptLoop();
  void Serve(int fd, std::string remote);

  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  int listen_fd_;
  int port_;
  int wake_[2] = {-1, -1};
  ServerHandler handler_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool shut_down_ = false;
};

}  // namespace kestal::support
