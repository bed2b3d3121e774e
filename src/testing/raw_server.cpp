// RawServer: a blocking accept loop; one connection at a time is enough for its uses.
#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace kestal::testing {
namespace {

// Reads one request (headers plus a Content-Length body); false when the peer left.
bool ReadRequest(int fd) {
  std::string in;
  char buf[16384];
  // The total size of the request, unknown (npos) until the blank line after the headers has
  // arrived. With that line at offset 100 and a Content-Length of 20, it becomes 100 + 4 + 20 =
  // 124.
  size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Each wait for more bytes lasts at most 5 seconds; a timeout counts as the peer having left.
    if (::poll(&p, 1, 5000) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t length = 0;
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        // `at < end` keeps a match inside the body from being taken for the header. Without the
        // header the length stays 0 and the request ends at the blank line.
        if (const size_t at = in.find(name); at != std::string::npos && at < end) {
          length = std::stoul(in.substr(at + std::string(name).size()));
        }
      }
      want = end + 4 + length;
    }
  }
  return true;
}

}  // namespace

RawServer::RawServer(std::optional<std::string> reply, std::chrono::milliseconds pause)
    : reply_(std::move(reply)), pause_(pause) {
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname() reads
  // it back for url().
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // The flag ends the loop and the shutdown wakes its poll(). The listener is closed only after
  // the join, so the thread never polls a descriptor that has been closed.
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawServer::Reply(const std::string& body, const std::string& type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

void RawServer::Serve() {
  std::vector<int> held;  // silent mode: connections kept open, unanswered, until the end
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit makes the loop look at `stop_` regularly even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // The descriptor is held rather than closed, because a close would end the client's wait.
    if (!reply_) {
      ++hits_;
      held.push_back(fd);
      continue;
    }
    Answer(fd);
  }
  for (const int fd : held) {
    ::close(fd);
  }
}

void RawServer::Answer(int fd) {
  while (ReadRequest(fd)) {
    ++hits_;
    // Rounding up gives at most ten pieces: 95 bytes go out as nine pieces of 10 and one of 5. The
    // + 1 also keeps the step above zero for replies under ten bytes, where the loop would
    // otherwise not advance.
    const size_t piece = pause_.count() > 0 ? reply_->size() / 10 + 1 : reply_->size();
    for (size_t at = 0; at < reply_->size(); at += piece) {
      std::this_thread::sleep_for(pause_);
      const std::string_view part = std::string_view(*reply_).substr(at, piece);
      // send() may take only part of the data, so it is repeated from where it stopped.
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the test process.
      for (size_t sent = 0; sent < part.size();) {
        const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        sent += static_cast<size_t>(n);
      }
    }
    break;  // Connection: close
  }
  ::close(fd);
}

}  // namespace kestal::testing
