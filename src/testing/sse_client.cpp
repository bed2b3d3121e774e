// Raw-socket stream reader for tests.
#include "testing/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestal::testing {

// Connects to a loopback port, optionally sends a request, and gathers the bytes that come back in
// received_ for tests to search. WaitFor and WaitForClose both loop over ReadSome, which polls
// until a deadline and appends at most one chunk per call. An fd_ of -1 marks a reader that is not
// connected, and sends and waits then return false at once. eof_ is set when a read ends or fails,
// while the text gathered before it stays searchable.
StreamReader::StreamReader(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
  }
}

// When the delegated connect fails, fd_ is already -1 and Send gives up without writing.
StreamReader::StreamReader(int port, std::string_view path) : StreamReader(port) {
  Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
       "\r\nAccept: text/event-stream\r\n\r\n");
}

bool StreamReader::Send(std::string_view raw) {
  // A partial send counts as a failure too. MSG_NOSIGNAL turns a write to a closed peer into an
  // error instead of a SIGPIPE that would end the test process.
  if (fd_ < 0 ||
      ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
    Close();
    return false;
  }
  return true;
}

StreamReader::~StreamReader() { Close(); }

void StreamReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void StreamReader::Reset() {
  if (fd_ >= 0) {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  Close();
}

bool StreamReader::ReadSome(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || eof_) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // The cast truncates, so 0.4 ms left becomes 0 and counts as passed.
  if (left.count() <= 0) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted poll returns true so that the caller loops and the remaining time is computed
  // afresh.
  if (r < 0 && errno == EINTR) {
    return true;
  }
  if (r <= 0) {
    return r == 0;  // timeout: the caller checks the deadline
  }
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

size_t StreamReader::Count(std::string_view text) const {
  size_t n = 0;
  // The search resumes after the whole match, so matches never overlap: "aa" occurs twice in
  // "aaaa".
  for (size_t at = received_.find(text); at != std::string::npos;
       at = received_.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

bool StreamReader::WaitFor(std::string_view text, size_t count,
                           std::chrono::milliseconds deadline) {
  if (fd_ < 0) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (Count(text) < count) {
    if (!ReadSome(until) && (eof_ || std::chrono::steady_clock::now() >= until)) {
      return Count(text) >= count;
    }
  }
  return true;
}

bool StreamReader::WaitForClose(std::chrono::milliseconds deadline) {
  if (fd_ < 0) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!eof_ && std::chrono::steady_clock::now() < until) {
    ReadSome(until);
  }
  return eof_;
}

}  // namespace kestal::testing
