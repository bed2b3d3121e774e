// Loopback HTTP server on POSIX sockets. Kept in-house so that the executable does not
// load a TLS-capable server library (and its dependencies) at every start.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "support/signals.h"
#include "support/strings.h"

namespace kestal::support {
namespace {

using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16384;
// A request larger than this cannot be valid: the parser refuses it.
constexpr size_t kMaxBuffered = kMaxRequestHeadBytes + kMaxRequestBodyBytes + kReadChunk;
// How much of a file one connection may send before the others get their turn.
constexpr size_t kFileSlice = 4 << 20;
constexpr size_t kAcceptBurst = 64;
// Connections past the cap that are being refused in order (a 503, then a linger);
// past these, a refusal is sent and the connection closed at once.
constexpr size_t kRefusalSlots = 64;
constexpr size_t kEventBatch = 64;
// Pipelined requests answered on the loop thread nest (each response, sent at once,
// reads the next request); past this depth the next one goes to a worker.
constexpr int kMaxLoopHandlers = 8;
// How often time-outs are checked, and so how late one may fire.
constexpr milliseconds kSweepInterval{50};
// After a last response, how long the client may take to read it before the
// connection is dropped: closing at once with unread input would reset the
// connection and could destroy the response on its way.
constexpr milliseconds kLingerTime{2000};
// The part of the shutdown grace kept for closing, joining and the process's exit.
constexpr milliseconds kCloseMargin{1000};

int PollMs(milliseconds d) {
  return static_cast<int>(std::clamp<milliseconds::rep>(d.count(), 0, 1 << 30));
}

// Statuses whose responses never carry a body nor its length.
bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// A complete response that refuses a request and ends the connection.
std::string PlainResponse(int status) {
  const std::string body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The status to refuse a parsed request with for its Host headers, or 0. More than
// one Host is ambiguous; a foreign one may come from a web page through a rebound
// DNS name. A request without Host comes from no browser and names nothing else.
int CheckHost(const ServerRequest& req, int port) {
  int hosts = 0;
  for (const auto& [name, value] : req.headers) {
    if (EqualsFold(name, "Host")) {
      if (++hosts > 1) {
        return 400;
      }
      if (!IsLoopbackHost(value, port)) {
        return 403;
      }
    }
  }
  return 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

ResponseWriter::ResponseWriter(LoopbackServer& server, ServerConnection& conn, bool keep_alive,
                               bool head, bool on_loop)
    : server_(server), conn_(conn), keep_alive_(keep_alive), head_(head), on_loop_(on_loop) {}

ResponseWriter::~ResponseWriter() { CloseFd(file_fd_); }

void ResponseWriter::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers_) {
    if (EqualsFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::FileBody(int file_fd, off_t offset, size_t length) {
  CloseFd(file_fd_);
  body_.clear();
  file_fd_ = file_fd;
  file_offset_ = offset;
  file_length_ = length;
}

size_t ResponseWriter::BodyLength() const { return file_fd_ >= 0 ? file_length_ : body_.size(); }

std::string ResponseWriter::HeaderBlock(bool with_length) const {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += StatusText(status_);
  out += "\r\n";
  bool has_connection = false;
  for (const auto& [k, v] : headers_) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
    has_connection = has_connection || EqualsFold(k, "Connection");
  }
  if (with_length && !HasNoBody(status_)) {
    out += "Content-Length: ";
    out += std::to_string(BodyLength());
    out += "\r\n";
  }
  // A handler's own Connection header is sent alone (an event stream announces
  // keep-alive; the connection still ends with the stream).
  if (!has_connection) {
    out += keep_alive_ && with_length && !server_.stopping_.load() ? "Connection: keep-alive\r\n"
                                                                   : "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

bool ResponseWriter::SendAll(std::string_view data) {
  while (!data.empty() && !broken_) {
    const ssize_t n = ::send(conn_.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // A stream's peer that stops reading is given the send time-out, and no
      // time at all once the server shuts down.
      pollfd fds[2] = {{conn_.fd, POLLOUT, 0}, {server_.wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, PollMs(server_.options_.send_timeout)) > 0 && fds[1].revents == 0) {
        continue;
      }
    }
    broken_ = true;
  }
  return !broken_;
}

bool ResponseWriter::BeginStream() {
  if (streaming_ || broken_) {
    return streaming_ && !broken_;
  }
  if (on_loop_ || !server_.BecomeStream()) {
    // No room for another stream (or no thread to carry it, as on the event loop): an
    // orderly refusal.
    headers_.clear();
    status_ = 503;
    SetHeader("Content-Type", "text/plain; charset=utf-8");
    FileBody(-1, 0, 0);
    body_ = "503 Service Unavailable\n";
    keep_alive_ = false;
    broken_ = true;
    return false;
  }
  streaming_ = true;
  return SendAll(HeaderBlock(false));
}

bool ResponseWriter::Write(std::string_view chunk) {
  if (broken_) {
    return false;
  }
  if (!streaming_) {
    body_.append(chunk);
    return true;
  }
  return SendAll(chunk);
}

bool ResponseWriter::Closed() {
  if (broken_ || server_.stopping_.load()) {
    return true;
  }
  pollfd p{conn_.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return true;
    }
    char c = 0;
    // Readable with nothing to read means the peer hung up.
    return ::recv(conn_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  return false;
}

bool ResponseWriter::WaitForEvent(int event_fd) {
  while (!broken_ && !server_.stopping_.load()) {
    pollfd fds[3] = {
        {conn_.fd, POLLIN | POLLRDHUP, 0}, {event_fd, POLLIN, 0}, {server_.wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (fds[2].revents != 0 || (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return false;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // Bytes a streaming peer sends are never a request we answer: drop them.
      char scratch[4096];
      const ssize_t n = ::recv(conn_.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return false;
      }
    }
    if (fds[1].revents != 0) {
      return true;
    }
  }
  return false;
}

void ResponseWriter::Finish() {
  if (streaming_) {
    conn_.streamed = true;
    return;
  }
  conn_.out = HeaderBlock(true);
  conn_.out_sent = 0;
  conn_.keep_alive = keep_alive_ && !server_.stopping_.load();
  if (head_ || HasNoBody(status_) || BodyLength() == 0) {
    return;
  }
  if (file_fd_ >= 0) {
    conn_.file_fd = std::exchange(file_fd_, -1);
    conn_.file_offset = file_offset_;
    conn_.file_left = file_length_;
  } else {
    conn_.out += body_;
  }
}

Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(std::string host, int port,
                                                                 ServerHandler handler,
                                                                 LoopbackServerOptions options) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::WithDetail(where + "socket: " + std::strerror(err), ListenErrno{err}));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Fail(where + "invalid address");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(
        Error::WithDetail(where + "bind: " + ToLower(std::strerror(err)), ListenErrno{err}));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(
        Error::WithDetail(where + "listen: " + ToLower(std::strerror(err)), ListenErrno{err}));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<LoopbackServer> server(
      new LoopbackServer(fd, ntohs(addr.sin_port), std::move(handler), options));
  if (!server->Start()) {
    const int err = errno;
    return Fail(
        Error::WithDetail(where + "start: " + ToLower(std::strerror(err)), ListenErrno{err}));
  }
  return server;
}

LoopbackServer::LoopbackServer(int listen_fd, int port, ServerHandler handler,
                               LoopbackServerOptions options)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)), options_(options) {
  options_.workers = std::max<size_t>(options_.workers, 1);
  options_.max_connections = std::max<size_t>(options_.max_connections, 1);
}

bool LoopbackServer::Start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  returned_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || returned_fd_ < 0) {
    return false;
  }
  for (const int fd : {listen_fd_, wake_fd_, returned_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < options_.workers; ++i) {
      if (!SpawnWorker()) {
        return false;
      }
    }
  }
  try {
    loop_thread_ = std::thread([this] {
      BlockBrokenPipeSignal();  // sendfile() has no MSG_NOSIGNAL
      Loop();
    });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

LoopbackServer::~LoopbackServer() { Shutdown(milliseconds(0)); }

// ---- The event loop -------------------------------------------------------------------

void LoopbackServer::Loop() {
  epoll_event events[kEventBatch];
  auto next_sweep = Clock::now() + kSweepInterval;
  bool draining = false;
  while (true) {
    const auto now = Clock::now();
    if (draining && (connections_.empty() || now >= drain_deadline_)) {
      break;
    }
    auto until = next_sweep;
    if (draining) {
      until = std::min(until, drain_deadline_);
    }
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch,
                               PollMs(std::chrono::ceil<milliseconds>(until - now)));
    if (n < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        AcceptAll();
      } else if (fd == returned_fd_) {
        uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(returned_fd_, &count, sizeof count);
        TakeBackFromWorkers();
      } else if (fd == wake_fd_) {
        // Stays readable for the streams: the loop stops listening to it.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, wake_fd_, nullptr);
      } else if (const auto it = connections_.find(fd); it != connections_.end()) {
        OnEvent(*it->second, events[i].events);
      }
    }
    if (!draining && stopping_.load()) {
      draining = true;
      // Free the port at once, and drop every connection that waits for a request.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      CloseFd(listen_fd_);
      ExpireDeadlines(true);
    }
    if (Clock::now() >= next_sweep) {
      ExpireDeadlines(draining);
      {
        std::lock_guard lock(mu_);
        ReapWorkers();
      }
      next_sweep = Clock::now() + kSweepInterval;
    }
  }
  Drain();
}

void LoopbackServer::Drain() {
  // The grace is over: responses are cut off, streams stop (the wake descriptor told
  // them already) and handlers still running hand their connections back.
  while (true) {
    std::vector<ServerConnection*> done;
    bool handling = false;
    for (const auto& [fd, c] : connections_) {
      if (c->state == ServerConnection::State::kHandling) {
        ::shutdown(fd, SHUT_RDWR);
        handling = true;
      } else {
        done.push_back(c.get());
      }
    }
    for (ServerConnection* c : done) {
      Close(*c);
    }
    if (!handling) {
      return;
    }
    pollfd p{returned_fd_, POLLIN, 0};
    if (::poll(&p, 1, PollMs(kSweepInterval)) > 0) {
      uint64_t count = 0;
      [[maybe_unused]] const auto r = ::read(returned_fd_, &count, sizeof count);
    }
    TakeBackFromWorkers();
  }
}

void LoopbackServer::AcceptAll() {
  for (size_t i = 0; i < kAcceptBurst; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) {
        continue;
      }
      if (err != EMFILE && err != ENFILE) {
        return;  // EAGAIN: nobody else is waiting
      }
      if (MakeRoom()) {
        continue;  // an idle connection gave up its descriptor
      }
      // Out of descriptors with nothing to drop: the reserve descriptor makes room for
      // just long enough to refuse the client, so that it is not left in the backlog
      // and the loop does not spin on a listener that stays readable.
      if (reserve_fd_ < 0) {
        // Not even that: stop listening until a connection closes.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_paused_ = true;
        return;
      }
      CloseFd(reserve_fd_);
      const int refused = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (refused >= 0) {
        Refuse(refused);
      }
      reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      continue;
    }
    const bool full = connections_.size() >= options_.max_connections && !MakeRoom();
    if (full && connections_.size() >= options_.max_connections + kRefusalSlots) {
      Refuse(fd);
      continue;
    }
    // Small responses on a kept-alive connection must not wait for delayed ACKs.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    auto conn = std::make_unique<ServerConnection>();
    conn->fd = fd;
    conn->deadline = Clock::now() + options_.request_timeout;
    conn->request.remote_addr = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    ServerConnection& c = *conn;
    connections_.emplace(fd, std::move(conn));
    if (full) {
      Answer(c, 503);  // sent and closed as any last response, the request read
    } else {
      Watch(c, EPOLLIN | EPOLLRDHUP);
    }
  }
}

bool LoopbackServer::MakeRoom() {
  // The connection nearest its time-out among those waiting for a request without
  // having sent a byte of it: closing it loses no work.
  ServerConnection* victim = nullptr;
  for (const auto& [fd, c] : connections_) {
    if (c->state == ServerConnection::State::kReading && c->in.empty() &&
        (victim == nullptr || c->deadline < victim->deadline)) {
      victim = c.get();
    }
  }
  if (victim == nullptr) {
    return false;
  }
  Close(*victim);
  return true;
}

void LoopbackServer::Refuse(int fd) {
  static const std::string kBusy = PlainResponse(503);
  [[maybe_unused]] const auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Closing with the client's request unread would reset the connection, and the
  // reset can destroy the refusal before the client reads it: take what has come.
  char scratch[kReadChunk];
  for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

void LoopbackServer::OnEvent(ServerConnection& c, uint32_t events) {
  switch (c.state) {
    case ServerConnection::State::kReading:
      ReadRequest(c);
      return;
    case ServerConnection::State::kWriting:
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        Close(c);
      } else {
        WriteResponse(c);
      }
      return;
    case ServerConnection::State::kClosing: {
      char scratch[kReadChunk];
      ssize_t n = 0;
      while ((n = ::recv(c.fd, scratch, sizeof scratch, 0)) > 0) {
      }
      if (n == 0 || errno != EAGAIN) {
        Close(c);
      }
      return;
    }
    case ServerConnection::State::kHandling:
      return;
  }
}

void LoopbackServer::ReadRequest(ServerConnection& c) {
  const size_t before = c.in.size();
  bool line_end = false;
  while (c.in.size() < kMaxBuffered) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      line_end = line_end || std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      break;
    }
    c.peer_done = true;  // the end of the stream, or a reset
    break;
  }
  if (before == 0 && !c.in.empty() && c.answered) {
    c.deadline = Clock::now() + options_.request_timeout;  // a new request has begun
  }
  // Parsing again only when a line may have ended (or the method may be judged) keeps
  // a client that trickles a huge head byte by byte from costing a scan of the whole
  // buffer per byte.
  constexpr size_t kMethodBytes = 32;
  if (line_end || before < kMethodBytes || c.head_complete || c.peer_done ||
      c.in.size() > kMaxRequestHeadBytes) {
    NextRequest(c);
  }
}

void LoopbackServer::NextRequest(ServerConnection& c) {
  if (c.in.empty()) {
    if (c.peer_done) {
      Close(c);
    }
    return;
  }
  const ParseResult parsed = ParseRequest(c.in, c.request);
  switch (parsed.status) {
    case ParseResult::Status::kIncomplete:
      if (c.peer_done) {
        Close(c);
      } else {
        c.head_complete = c.in.find("\r\n\r\n") != std::string::npos;
      }
      return;
    case ParseResult::Status::kBad:
      Answer(c, parsed.error_status);
      return;
    case ParseResult::Status::kComplete:
      break;
  }
  c.in.erase(0, parsed.consumed);
  c.head_complete = false;
  if (const int status = CheckHost(c.request, port_); status != 0) {
    Answer(c, status);
    return;
  }
  if (loop_handlers_ < kMaxLoopHandlers && options_.runs_inline &&
      options_.runs_inline(c.request)) {
    HandleOnLoop(c);
    return;
  }
  Dispatch(c);
}

void LoopbackServer::Answer(ServerConnection& c, int status) {
  c.out = PlainResponse(status);
  c.out_sent = 0;
  c.keep_alive = false;
  c.state = ServerConnection::State::kWriting;
  c.deadline = Clock::now() + options_.send_timeout;
  WriteResponse(c);
}

void LoopbackServer::WriteResponse(ServerConnection& c) {
  bool progress = false;
  while (c.out_sent < c.out.size()) {
    // MSG_MORE: the headers wait for the body's first bytes instead of leaving alone.
    const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                             MSG_NOSIGNAL | (c.file_left > 0 ? MSG_MORE : 0));
    if (n > 0) {
      c.out_sent += static_cast<size_t>(n);
      progress = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      Close(c);
      return;
    }
  }
  size_t slice = kFileSlice;
  while (c.out_sent == c.out.size() && c.file_left > 0 && slice > 0) {
    const ssize_t n =
        ::sendfile(c.fd, c.file_fd, &c.file_offset, std::min({c.file_left, slice, kFileSlice}));
    if (n > 0) {
      c.file_left -= static_cast<size_t>(n);
      slice -= static_cast<size_t>(n);
      progress = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      // A file that shrank under us cannot keep the promised length: end the connection.
      Close(c);
      return;
    }
  }
  if (c.out_sent == c.out.size() && c.file_left == 0) {
    ResponseDone(c);
    return;
  }
  if (progress) {
    c.deadline = Clock::now() + options_.send_timeout;
  }
  Watch(c, EPOLLOUT);
}

void LoopbackServer::ResponseDone(ServerConnection& c) {
  CloseFd(c.file_fd);
  c.out.clear();
  c.out_sent = 0;
  if (stopping_.load()) {
    Close(c);
    return;
  }
  if (!c.keep_alive || c.peer_done) {
    ::shutdown(c.fd, SHUT_WR);
    c.state = ServerConnection::State::kClosing;
    c.deadline = Clock::now() + kLingerTime;
    Watch(c, EPOLLIN | EPOLLRDHUP);
    return;
  }
  c.state = ServerConnection::State::kReading;
  c.answered = true;
  c.deadline = Clock::now() + (c.in.empty() ? options_.idle_timeout : options_.request_timeout);
  Watch(c, EPOLLIN | EPOLLRDHUP);
  NextRequest(c);  // a pipelined request may be waiting already
}

void LoopbackServer::Watch(ServerConnection& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  if (events == 0) {
    if (c.watched) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
      c.watched = false;
    }
    return;
  }
  if (c.watched && c.events == events) {
    return;  // a kept-alive connection answered on the loop waits for the same again
  }
  ::epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.watched = true;
  c.events = events;
}

void LoopbackServer::Close(ServerConnection& c) {
  CloseFd(c.file_fd);
  const int fd = c.fd;
  ::close(fd);  // also leaves the epoll set
  connections_.erase(fd);
  if (accept_paused_ && listen_fd_ >= 0) {
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    accept_paused_ = false;
  }
}

void LoopbackServer::TakeBackFromWorkers() {
  std::deque<ServerConnection*> back;
  {
    std::lock_guard lock(mu_);
    back.swap(returned_);
  }
  for (ServerConnection* c : back) {
    if (c->streamed || c->out.empty()) {
      Close(*c);  // a stream ends its connection; so does a request dropped at shutdown
      continue;
    }
    c->state = ServerConnection::State::kWriting;
    c->deadline = Clock::now() + options_.send_timeout;
    WriteResponse(*c);
  }
}

void LoopbackServer::ExpireDeadlines(bool draining) {
  const auto now = Clock::now();
  std::vector<ServerConnection*> expired;
  for (const auto& [fd, c] : connections_) {
    const bool waiting = c->state == ServerConnection::State::kReading ||
                         c->state == ServerConnection::State::kClosing;
    if ((draining && waiting) ||
        (c->state != ServerConnection::State::kHandling && c->deadline <= now)) {
      expired.push_back(c.get());
    }
  }
  for (ServerConnection* c : expired) {
    Close(*c);
  }
}

// ---- The workers ----------------------------------------------------------------------

void LoopbackServer::Dispatch(ServerConnection& c) {
  c.state = ServerConnection::State::kHandling;
  Watch(c, 0);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&c);
  }
  work_cv_.notify_one();
}

void LoopbackServer::ReapWorkers() {
  // A thread that carried a stream has ended or is about to: joining it frees its
  // stack at once instead of at shutdown.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->exited.load()) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool LoopbackServer::SpawnWorker() {
  ReapWorkers();
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    worker->thread = std::thread([this, raw] {
      BlockBrokenPipeSignal();
      WorkerLoop(raw);
    });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;  // out of threads: the caller refuses instead
  }
  workers_.push_back(std::move(worker));
  return true;
}

void LoopbackServer::WorkerLoop(Worker* self) {
  while (true) {
    ServerConnection* c = nullptr;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return workers_stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        break;
      }
      c = queue_.front();
      queue_.pop_front();
    }
    if (Handle(*c)) {
      // This thread carried an event stream; a new worker took its place meanwhile.
      std::lock_guard lock(mu_);
      --streams_;
      break;
    }
  }
  self->exited.store(true);
}

void LoopbackServer::RunHandler(ServerConnection& c, ResponseWriter& writer) {
  if (stopping_.load()) {
    return;  // no response: the connection closes
  }
  try {
    handler_(c.request, writer);
  } catch (const std::exception&) {
    writer.SetStatus(500);
    writer.Body("500 Internal Server Error\n");
  }
  writer.Finish();
}

void LoopbackServer::HandleOnLoop(ServerConnection& c) {
  ++loop_handlers_;
  c.state = ServerConnection::State::kHandling;
  c.streamed = false;
  {
    ResponseWriter writer(*this, c, c.request.WantsKeepAlive(), c.request.method == "HEAD",
                          /*on_loop=*/true);
    RunHandler(c, writer);
  }
  if (c.out.empty()) {
    Close(c);  // shutting down
  } else {
    c.state = ServerConnection::State::kWriting;
    c.deadline = Clock::now() + options_.send_timeout;
    WriteResponse(c);  // may close `c`
  }
  --loop_handlers_;
}

bool LoopbackServer::Handle(ServerConnection& c) {
  c.streamed = false;
  bool streamed = false;
  {
    ResponseWriter writer(*this, c, c.request.WantsKeepAlive(), c.request.method == "HEAD");
    RunHandler(c, writer);
    streamed = writer.Streaming();
  }
  {
    std::lock_guard lock(mu_);
    returned_.push_back(&c);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(returned_fd_, &one, sizeof one);
  return streamed;
}

bool LoopbackServer::BecomeStream() {
  std::lock_guard lock(mu_);
  if (workers_stop_ || stopping_.load() || streams_ >= options_.max_streams) {
    return false;
  }
  // The pool keeps its size: a new worker takes the place of this one.
  if (!SpawnWorker()) {
    return false;
  }
  ++streams_;
  return true;
}

void LoopbackServer::Shutdown(milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
  }
  drain_deadline_ =
      Clock::now() + std::max(grace - std::min(grace / 3, kCloseMargin), milliseconds(0));
  stopping_.store(true);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (loop_thread_.joinable()) {
    loop_thread_.join();
  }
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    workers_stop_ = true;
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  for (auto& w : workers) {
    w->thread.join();
  }
  for (const auto& [fd, c] : connections_) {
    CloseFd(c->file_fd);
    ::close(fd);
  }
  connections_.clear();
  for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_, &returned_fd_, &reserve_fd_}) {
    CloseFd(*fd);
  }
}

}  // namespace kestal::support
