// Loopback HTTP server on POSIX sockets. Kept in-house so that the executable does not
// load a TLS-capable server library (and its dependencies) at every start.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/strings.h"

namespace kestal::support {
namespace {

int PollMs(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, 1 << 30));
}

// Statuses whose responses never carry a body nor its length.
bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

ResponseWriter::ResponseWriter(int fd, int wake_fd, const std::atomic<bool>& stopping,
                               bool keep_alive, bool head)
    : fd_(fd), wake_fd_(wake_fd), stopping_(stopping), keep_alive_(keep_alive), head_(head) {}

ResponseWriter::~ResponseWriter() {
  if (file_fd_ >= 0) {
    ::close(file_fd_);
  }
}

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
  if (file_fd_ >= 0) {
    ::close(file_fd_);
  }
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
    out += keep_alive_ && with_length && !stopping_.load() ? "Connection: keep-alive\r\n"
                                                           : "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

bool ResponseWriter::SendAll(std::string_view data, int flags) {
  while (!data.empty() && !broken_) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      broken_ = true;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return !broken_;
}

bool ResponseWriter::SendFile() {
  size_t left = file_length_;
  off_t offset = file_offset_;
  while (left > 0 && !broken_) {
    const ssize_t n = ::sendfile(fd_, file_fd_, &offset, std::min<size_t>(left, 1 << 30));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A file that shrank under us cannot keep the promised length: end the connection.
      broken_ = true;
      break;
    }
    left -= static_cast<size_t>(n);
  }
  return !broken_;
}

bool ResponseWriter::BeginStream() {
  if (streaming_) {
    return !broken_;
  }
  streaming_ = true;
  return SendAll(HeaderBlock(false));
}

bool ResponseWriter::Write(std::string_view chunk) {
  if (!streaming_) {
    body_.append(chunk);
    return true;
  }
  return SendAll(chunk);
}

bool ResponseWriter::Closed() {
  if (broken_ || stopping_.load()) {
    return true;
  }
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return true;
    }
    char c = 0;
    // Readable with nothing to read means the peer hung up.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  return false;
}

bool ResponseWriter::WaitForEvent(int event_fd) {
  while (!broken_ && !stopping_.load()) {
    pollfd fds[3] = {{fd_, POLLIN | POLLRDHUP, 0}, {event_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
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
      if (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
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
    return;
  }
  const std::string head = HeaderBlock(true);
  const bool send_body = !head_ && !HasNoBody(status_) && BodyLength() > 0;
  if (!send_body) {
    SendAll(head);
  } else if (SendAll(head, MSG_MORE)) {
    // MSG_MORE: the headers wait for the body's first bytes instead of leaving alone.
    if (file_fd_ >= 0) {
      SendFile();
    } else {
      SendAll(body_);
    }
  }
}

Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(std::string host, int port,
                                                                 ServerHandler handler,
                                                                 LoopbackServerOptions options) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  return std::unique_ptr<LoopbackServer>(
      new LoopbackServer(fd, ntohs(addr.sin_port), std::move(handler), options));
}

LoopbackServer::LoopbackServer(int listen_fd, int port, ServerHandler handler,
                               LoopbackServerOptions options)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)), options_(options) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Shutdown(std::chrono::milliseconds(0)); }

void LoopbackServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0 || stopping_.load()) {
      return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Small responses on a kept-alive connection must not wait for delayed ACKs.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard lock(mu_);
    // Reap finished connections so that a long-running server does not accumulate them.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    std::string remote = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    conn->thread = std::thread([this, raw, remote = std::move(remote)]() mutable {
      Serve(raw->fd, std::move(remote));
      raw->done.store(true);
    });
    connections_.push_back(std::move(conn));
  }
}

bool LoopbackServer::ReadMore(int fd, std::string& in, std::chrono::milliseconds timeout) {
  while (!stopping_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, PollMs(timeout));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0 || fds[1].revents != 0) {
      return false;  // time-out, failure or shutdown
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void LoopbackServer::Serve(int fd, std::string remote) {
  std::string in;
  ServerRequest req;
  req.remote_addr = std::move(remote);
  bool answered = false;
  while (!stopping_.load()) {
    const ParseResult parsed = ParseRequest(in, req);
    if (parsed.status == ParseResult::Status::kIncomplete) {
      // Between requests the idle time-out applies; for the first one and inside one,
      // the request time-out.
      const bool idle = answered && in.empty();
      if (!ReadMore(fd, in, idle ? options_.idle_timeout : options_.request_timeout)) {
        break;
      }
      continue;
    }
    if (parsed.status == ParseResult::Status::kBad) {
      ResponseWriter writer(fd, wake_[0], stopping_, false, false);
      writer.SetStatus(parsed.error_status);
      writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
      writer.Body(std::to_string(parsed.error_status) + " " +
                  std::string(StatusText(parsed.error_status)) + "\n");
      writer.Finish();
      break;
    }
    in.erase(0, parsed.consumed);
    ResponseWriter writer(fd, wake_[0], stopping_, req.WantsKeepAlive(), req.method == "HEAD");
    handler_(req, writer);
    writer.Finish();
    answered = true;
    if (!writer.KeepAlive()) {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

void LoopbackServer::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
  }
  // Stop accepting first so that the port is free as soon as possible. The wake pipe
  // stays readable, so every idle connection and waiting stream sees it too.
  stopping_.store(true);
  if (wake_[1] >= 0) {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  }
  accept_thread_.join();
  ::close(listen_fd_);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::lock_guard lock(mu_);
  for (auto& c : connections_) {
    while (!c->done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c->done.load()) {
      ::shutdown(c->fd, SHUT_RDWR);  // unblock a handler stuck on the peer
    }
    c->thread.join();
    ::close(c->fd);
  }
  connections_.clear();
  for (int fd : wake_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

}  // namespace kestal::support
