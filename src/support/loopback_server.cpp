// Loopback HTTP server on POSIX sockets. Kept in-house so that the executable does not
// load a TLS-capable server library (and its dependencies) at every start.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "support/strings.h"

namespace kestal::support {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads the request head and body; false on a malformed or oversized request.
bool ReadRequest(int fd, ServerRequest& req, const std::atomic<bool>& stopping) {
  std::string data;
  size_t head_end = std::string::npos;
  char buf[8192];
  auto read_more = [&]() {
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) {
        return false;
      }
      if (r <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      data.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes || !read_more()) {
      return false;
    }
  }
  const auto lines = Split(std::string_view(data).substr(0, head_end), "\r\n");
  const auto parts = Split(lines[0], " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) {
    return false;
  }
  req.method = parts[0];
  req.target = parts[1];
  const size_t q = req.target.find('?');
  req.path = Unescape(std::string_view(req.target).substr(0, q), false);
  req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string name(TrimSpace(std::string_view(lines[i]).substr(0, colon)));
    std::string value(TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    if (ToLower(name) == "content-length") {
      length = std::strtoul(value.c_str(), nullptr, 10);
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  if (length > kMaxBodyBytes) {
    return false;
  }
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const size_t before = data.size();
    if (!read_more()) {
      return false;
    }
    req.body.append(data, before, std::string::npos);
  }
  req.body.resize(length);
  return true;
}

}  // namespace

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& pair : Split(raw_query, "&")) {
    const size_t eq = pair.find('=');
    if (Unescape(std::string_view(pair).substr(0, eq), true) == name) {
      return eq == std::string::npos ? "" : Unescape(std::string_view(pair).substr(eq + 1), true);
    }
  }
  return "";
}

std::string ServerRequest::Header(std::string_view name) const {
  const std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) {
      return v;
    }
  }
  return "";
}

void ResponseWriter::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers_) {
    if (ToLower(k) == ToLower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string ResponseWriter::HeaderBlock(bool with_length) const {
  std::string out =
      "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
  bool has_connection = false;
  for (const auto& [k, v] : headers_) {
    out += k + ": " + v + "\r\n";
    has_connection = has_connection || ToLower(k) == "connection";
  }
  if (with_length) {
    out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  }
  // A handler's own Connection header is sent alone (an event stream announces
  // keep-alive); the connection is closed after the response either way.
  if (!has_connection) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

bool ResponseWriter::SendAll(std::string_view data) {
  while (!data.empty() && !broken_) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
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

bool ResponseWriter::Closed() const {
  if (broken_ || stopping_.load()) {
    return true;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    char c = 0;
    // Readable with nothing to read means the peer hung up.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  return false;
}

void ResponseWriter::Finish() {
  if (!streaming_) {
    SendAll(HeaderBlock(true) + body_);
  }
}

Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(std::string host, int port,
                                                                 ServerHandler handler) {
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
  if (::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(
        Error::WithDetail(where + "listen: " + ToLower(std::strerror(err)), ListenErrno{err}));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<LoopbackServer>(
      new LoopbackServer(fd, ntohs(addr.sin_port), std::move(handler)));
}

LoopbackServer::LoopbackServer(int listen_fd, int port, ServerHandler handler)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)) {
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
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard lock(mu_);
    // Reap finished connections so that a long-running server does not accumulate them.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    const std::string remote = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    conn->thread = std::thread([this, raw, remote] {
      Serve(raw->fd, remote);
      raw->done.store(true);
    });
    connections_.push_back(std::move(conn));
  }
}

void LoopbackServer::Serve(int fd, std::string remote) {
  ServerRequest req;
  req.remote_addr = std::move(remote);
  ResponseWriter writer(fd, stopping_);
  if (ReadRequest(fd, req, stopping_)) {
    handler_(req, writer);
    writer.Finish();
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
  // Stop accepting first so that the port is free as soon as possible.
  if (wake_[1] >= 0) {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  }
  stopping_.store(true);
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
