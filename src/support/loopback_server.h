// A small HTTP/1.1 server for the loopback interface: the login callback and the dev
// server. Persistent connections (pipelined requests answered in order, an idle
// time-out), a thread per connection, file bodies sent from the kernel, streaming
// responses for server-sent events, and a graceful shutdown.
#pragma once

#include <sys/types.h>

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
#include "support/request_parser.h"

namespace kestal::support {

class ResponseWriter {
 public:
  /// `wake_fd` turns readable when the server shuts down; `keep_alive` says whether the
  /// connection may stay open after this response; `head` answers without a body.
  ResponseWriter(int fd, int wake_fd, const std::atomic<bool>& stopping, bool keep_alive,
                 bool head);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  void SetStatus(int status) { status_ = status; }
  void SetHeader(std::string name, std::string value);
  /// Buffered body for an ordinary response (sent when the handler returns).
  void Body(std::string body) { body_ = std::move(body); }
  /// The body is `length` bytes of the open file `file_fd` from `offset`; the writer
  /// owns the descriptor from now on.
  void FileBody(int file_fd, off_t offset, size_t length);
  /// Sends the status line and headers now; later Write calls go straight to the peer.
  /// A streamed response ends the connection.
  bool BeginStream();
  /// Writes a chunk of a streamed response; false when the peer is gone.
  bool Write(std::string_view chunk);
  /// True when the peer closed the connection or the server is shutting down.
  [[nodiscard]] bool Closed();
  /// Blocks until `event_fd` is readable (true) or the peer leaves or the server shuts
  /// down (false). No time passes in polling: an idle stream costs nothing.
  [[nodiscard]] bool WaitForEvent(int event_fd);

  /// Sends a buffered response if the handler did not stream (called by the server).
  void Finish();
  /// Whether the connection can carry another request after Finish.
  [[nodiscard]] bool KeepAlive() const { return keep_alive_ && !streaming_ && !broken_; }

 private:
  bool SendAll(std::string_view data, int flags = 0);
  bool SendFile();
  std::string HeaderBlock(bool with_length) const;
  [[nodiscard]] size_t BodyLength() const;

  int fd_;
  int wake_fd_;
  const std::atomic<bool>& stopping_;
  bool keep_alive_;
  bool head_;
  int status_ = 200;
  Headers headers_;
  std::string body_;
  int file_fd_ = -1;
  off_t file_offset_ = 0;
  size_t file_length_ = 0;
  bool streaming_ = false;
  bool broken_ = false;
};

using ServerHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

/// Detail of a failed Listen: the system's error number (EADDRINUSE, EACCES, ...).
struct ListenErrno {
  int code = 0;
};

struct LoopbackServerOptions {
  /// How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{15000};
  /// How long a started request may take to arrive whole.
  std::chrono::milliseconds request_timeout{30000};
};

class LoopbackServer {
 public:
  /// Binds host:port (port 0 = any free port) and starts serving. A busy port fails with
  /// "listen tcp <host>:<port>: bind: address already in use"; the error carries a
  /// ListenErrno detail.
  [[nodiscard]] static Expected<std::unique_ptr<LoopbackServer>> Listen(
      std::string host, int port, ServerHandler handler, LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  /// Stops accepting, closes idle connections, lets running handlers finish for up to
  /// `grace`, then closes the remaining connections and joins every thread. Safe to call
  /// more than once.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  LoopbackServer(int listen_fd, int port, ServerHandler handler, LoopbackServerOptions options);
  void AcceptLoop();
  void Serve(int fd, std::string remote);
  // Appends what the peer sends to `in`; false on time-out, end of stream or shutdown.
  bool ReadMore(int fd, std::string& in, std::chrono::milliseconds timeout);

  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  int listen_fd_;
  int port_;
  int wake_[2] = {-1, -1};
  ServerHandler handler_;
  LoopbackServerOptions options_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool shut_down_ = false;
};

}  // namespace kestal::support
