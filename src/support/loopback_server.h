// A small HTTP/1.1 server for the loopback interface: the login callback and the dev
// server. Any local process (and, through a browser, any web page) can reach it, so it
// stays bounded whatever its clients do: one event loop owns every connection (reading
// requests, writing responses, time-outs, a cap on open connections), a fixed pool of
// workers runs the handlers, file bodies go out from the kernel a socket buffer at a
// time, and an event stream moves to a thread of its own so that open streams never
// hold up file requests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "support/error.h"
#include "support/http.h"
#include "support/request_parser.h"

namespace kestal::support {

class LoopbackServer;
struct ServerConnection;

class ResponseWriter {
 public:
  /// `head` answers without a body; `on_loop`: the event loop runs the handler, which
  /// may not stream.
  ResponseWriter(LoopbackServer& server, ServerConnection& conn, bool keep_alive, bool head,
                 bool on_loop = false);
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
  /// A streamed response ends the connection. False when the peer is gone or the
  /// server has no room for another stream (the client then gets a 503).
  bool BeginStream();
  /// Writes a chunk of a streamed response; false when the peer is gone.
  bool Write(std::string_view chunk);
  /// True when the peer closed the connection or the server is shutting down.
  [[nodiscard]] bool Closed();
  /// Blocks until `event_fd` is readable (true) or the peer leaves or the server shuts
  /// down (false). No time passes in polling: an idle stream costs nothing.
  [[nodiscard]] bool WaitForEvent(int event_fd);

  /// Hands a buffered response to the server for sending (called by the server).
  void Finish();
  /// Whether this thread now carries an event stream (called by the server).
  [[nodiscard]] bool Streaming() const { return streaming_; }

 private:
  bool SendAll(std::string_view data);
  std::string HeaderBlock(bool with_length) const;
  [[nodiscard]] size_t BodyLength() const;

  LoopbackServer& server_;
  ServerConnection& conn_;
  bool keep_alive_;
  bool head_;
  bool on_loop_;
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
  /// How long a request may take to arrive whole, from its first byte (or from the
  /// connection's start).
  std::chrono::milliseconds request_timeout{30000};
  /// How long a response may wait for the peer to take more of it.
  std::chrono::milliseconds send_timeout{30000};
  /// Connections open at once. Past it a connection waiting for a request makes room
  /// for the new one, or else the new one gets a 503.
  size_t max_connections = 1000;
  /// Threads that run handlers.
  size_t workers = 4;
  /// Event streams open at once; each holds a thread while it lasts.
  size_t max_streams = 256;
  /// Requests that the event loop answers itself, without handing them to a worker and
  /// back: those whose handling is short and never waits (a regular file from a local
  /// directory). A stream begun by one of them is refused with a 503. Empty: every
  /// request goes to a worker.
  std::function<bool(const ServerRequest&)> runs_inline;
};

/// The server's side of one connection, owned by its event loop.
struct ServerConnection {
  enum class State { kReading, kHandling, kWriting, kClosing };
  int fd = -1;
  State state = State::kReading;
  std::chrono::steady_clock::time_point deadline;
  std::string in;              // received and not yet answered
  bool head_complete = false;  // `in` holds a whole head; the body is on its way
  bool answered = false;       // a response went out: the idle time-out applies
  bool peer_done = false;      // the peer sent its last byte
  bool watched = false;        // registered with the event loop
  uint32_t events = 0;         // what the event loop waits for, when watched
  ServerRequest request;
  // The response on its way out: `out` from `out_sent`, then the file part.
  std::string out;
  size_t out_sent = 0;
  int file_fd = -1;
  off_t file_offset = 0;
  size_t file_left = 0;
  bool keep_alive = false;
  bool streamed = false;  // a stream wrote its own response; the connection ends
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
  /// Stops accepting, closes idle connections, lets running handlers and responses
  /// finish within `grace`, then closes the remaining connections and joins every
  /// thread; it returns within the grace. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  friend class ResponseWriter;
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    std::atomic<bool> exited{false};
  };

  LoopbackServer(int listen_fd, int port, ServerHandler handler, LoopbackServerOptions options);
  [[nodiscard]] bool Start();

  // The event loop.
  void Loop();
  void AcceptAll();
  bool MakeRoom();
  void Refuse(int fd);
  void OnEvent(ServerConnection& c, uint32_t events);
  void ReadRequest(ServerConnection& c);
  void NextRequest(ServerConnection& c);
  void Answer(ServerConnection& c, int status);
  void WriteResponse(ServerConnection& c);
  void ResponseDone(ServerConnection& c);
  void Watch(ServerConnection& c, uint32_t events);
  void Close(ServerConnection& c);
  void TakeBackFromWorkers();
  void ExpireDeadlines(bool draining);
  void Drain();

  // The workers.
  void Dispatch(ServerConnection& c);
  // Runs the handler on the loop thread and starts sending its response.
  void HandleOnLoop(ServerConnection& c);
  // Runs the handler into `writer` and readies the response for sending.
  void RunHandler(ServerConnection& c, ResponseWriter& writer);
  void WorkerLoop(Worker* self);
  // Runs the handler and hands the connection back; true when this thread carried an
  // event stream.
  bool Handle(ServerConnection& c);
  bool SpawnWorker();  // with mu_ held
  void ReapWorkers();  // with mu_ held
  bool BecomeStream();

  int listen_fd_;
  int port_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;      // readable from shutdown on: loop, streams and writers see it
  int returned_fd_ = -1;  // a worker handed a connection back
  int reserve_fd_ = -1;   // given up for a moment to refuse a client past the descriptor limit
  bool accept_paused_ = false;  // out of descriptors, even the reserve one
  int loop_handlers_ = 0;       // handlers running on the loop thread, nested by pipelining
  ServerHandler handler_;
  LoopbackServerOptions options_;
  std::atomic<bool> stopping_{false};
  Clock::time_point drain_deadline_;
  std::thread loop_thread_;
  std::unordered_map<int, std::unique_ptr<ServerConnection>> connections_;  // loop only

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<ServerConnection*> queue_;
  std::deque<ServerConnection*> returned_;
  std::list<std::unique_ptr<Worker>> workers_;
  size_t streams_ = 0;
  bool workers_stop_ = false;
  bool shut_down_ = false;
};

}  // namespace kestal::support
