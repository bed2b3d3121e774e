// kestal dev under load and under hostile local clients: many requests while event
// streams stay open, a low descriptor limit, connections that never send a byte, a
// large file fetched by readers that barely read, downloads abandoned mid-body; it
// answers every request, returns to the descriptors and threads it started with, keeps
// its memory small, and stops within the shutdown grace whatever its clients are doing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "background.h"
#include "harness.h"
#include "testing/sse_client.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kConfig = R"({
  "templateVersion": "1.0.0",
  "agents": ["load_agent"],
  "backendBaseUrl": "https://generated-for.example.com"
}
)";
constexpr std::string_view kAppJs = "start()";
constexpr off_t kDownloadSize = 8 << 20;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // No test may hang on a server that stops answering.
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// A blocking HTTP/1.1 client on one kept-alive loopback connection.
class Client {
 public:
  explicit Client(int port) : fd_(Connect(port)), port_(port) {}
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends a GET and reads `max_body` bytes of the response's body at most; the
  /// status (0 when the exchange failed).
  int Get(std::string_view path, bool close = false, std::string* body = nullptr,
          size_t max_body = SIZE_MAX) {
    const std::string req = "GET " + std::string(path) +
                            " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n" +
                            (close ? "Connection: close\r\n" : "") + "\r\n";
    if (fd_ < 0 ||
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return 0;
    }
    size_t head_end = 0;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome()) {
        return 0;
      }
    }
    const std::string head = in_.substr(0, head_end);
    std::smatch m;
    const std::regex length_re("\r\nContent-Length: (\\d+)", std::regex::icase);
    if (!head.starts_with("HTTP/1.1 ") || !std::regex_search(head, m, length_re)) {
      return 0;
    }
    const size_t want = std::min<size_t>(std::stoull(m[1].str()), max_body);
    in_.erase(0, head_end + 4);
    while (in_.size() < want) {
      if (!ReadSome()) {
        return 0;
      }
    }
    if (body != nullptr) {
      *body = in_.substr(0, want);
    }
    in_.erase(0, want);
    return std::stoi(head.substr(9, 3));
  }
  /// Reads up to `n` more bytes of whatever comes; false when the peer is gone.
  bool Read(size_t n) {
    std::string chunk(n, '\0');
    return ::recv(fd_, chunk.data(), n, 0) > 0;
  }

 private:
  bool ReadSome() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  int port_;
  std::string in_;
};

size_t CountEntries(const fs::path& dir) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir, ec), {}));
}

// The descriptors of a process, without the directories its file watcher opens now
// and then: (all others, sockets among them).
std::pair<size_t, size_t> CountDescriptors(const fs::path& fd_dir) {
  size_t all = 0;
  size_t sockets = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || (target.is_absolute() && fs::is_directory(target, ec))) {
      continue;
    }
    ++all;
    sockets += target.string().starts_with("socket:") ? 1 : 0;
  }
  return {all, sockets};
}

// A figure in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

class DevLoadTest : public E2ETest {
 protected:
  void SetUp() override {
    work_.Write("kestal.config.json", kConfig);
    work_.Write("web/index.html", "<script src=\"/__kestal_embed_dev.js\"></script>");
    work_.Write("web/app.js", std::string(kAppJs));
    const fs::path download = work_.path() / "web" / "download.bin";
    std::ofstream(download).close();
    fs::resize_file(download, kDownloadSize);
  }

  // A browser that reloads while an asset is still arriving: it reads the start of the
  // answer and resets the connection.
  void AbandonDownload(std::string_view extra_headers = "") const {
    testing::StreamReader peer(port_);
    ASSERT_TRUE(peer.Send("GET /download.bin HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                          "\r\n" + std::string(extra_headers) + "\r\n"));
    ASSERT_TRUE(peer.WaitFor("\r\n\r\n")) << peer.received().substr(0, 200);
    peer.Reset();
  }

  // Starts `kestal dev` on a free port and waits until it answers.
  std::unique_ptr<Background> Start(int max_open_files = 0) {
    auto env = BaseEnv();
    env["KESTAL_BACKEND_URL"] = "http://127.0.0.1:9/backend/";
    auto dev = std::make_unique<Background>(std::vector<std::string>{"dev", "--port", "0"}, env,
                                            work_.path(), max_open_files);
    std::smatch m;
    EXPECT_TRUE(dev->WaitForOut(std::regex("Listening on http://localhost:(\\d+)\n"), &m))
        << dev->out() << dev->err();
    port_ = m.empty() ? 0 : std::stoi(m[1].str());
    EXPECT_EQ(Client(port_).Get("/app.js", true), 200);
    return dev;
  }

  struct Usage {
    size_t fds = 0;
    size_t sockets = 0;
    size_t threads = 0;
    bool operator==(const Usage&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& os, const Usage& u) {
    return os << u.fds << " descriptors (" << u.sockets << " sockets), " << u.threads << " threads";
  }
  static Usage UsageOf(const Background& dev) {
    const fs::path proc = "/proc/" + std::to_string(dev.pid());
    const auto [fds, sockets] = CountDescriptors(proc / "fd");
    return {fds, sockets, CountEntries(proc / "task")};
  }
  // Closed connections and ended streams are let go of as the server notices them;
  // waits for that (up to 20 s) and returns the usage then.
  static Usage SettlesTo(const Background& dev, const std::function<bool(const Usage&)>& done) {
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    Usage now = UsageOf(dev);
    while (!done(now) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = UsageOf(dev);
    }
    return now;
  }
  // Back to `before`: the same descriptors, and no more threads (the update check's
  // thread may have been counted in `before` and ended since).
  static bool BackTo(const Usage& u, const Usage& before) {
    return u.fds == before.fds && u.sockets == before.sockets && u.threads <= before.threads;
  }
  static Usage SettlesTo(const Background& dev, const Usage& before) {
    return SettlesTo(dev, [&](const Usage& u) { return BackTo(u, before); });
  }
  // The usage of a server whose only socket is its listener.
  static Usage AtRest(const Background& dev) {
    return SettlesTo(dev, [](const Usage& u) { return u.sockets == 1; });
  }

  // SIGTERM, whatever the clients are doing, ends the server within its 3 s grace.
  static void StopsWithinGrace(Background& dev) {
    const auto start = std::chrono::steady_clock::now();
    dev.Signal(SIGTERM);
    EXPECT_EQ(dev.Wait(), 0) << dev.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_TRUE(dev.out().ends_with("\nShutting down dev server...\n")) << dev.out();
  }

  int port_ = 0;
};

TEST_F(DevLoadTest, TenThousandRequestsAtHundredConnectionsWithTwoHundredStreamsOpen) {
  auto dev = Start();
  ASSERT_GT(port_, 0);
  const Usage before = AtRest(*dev);

  std::vector<std::unique_ptr<testing::StreamReader>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<testing::StreamReader>(port_, "/__kestal_dev_sse"));
  }
  for (const auto& s : streams) {
    ASSERT_TRUE(s->WaitFor("\r\n\r\n")) << s->received();
    ASSERT_TRUE(s->received().starts_with("HTTP/1.1 200 OK\r\n")) << s->received();
  }

  std::atomic<int> errors{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 25; ++n) {
        AbandonDownload();
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      Client client(port_);
      for (int n = 0; n < 100; ++n) {
        std::string body;
        if (client.Get("/app.js", false, &body) != 200 || body != kAppJs) {
          ++errors;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(answered.load(), 10000);

  streams.clear();
  const Usage after = SettlesTo(*dev, before);
  EXPECT_TRUE(BackTo(after, before)) << "left behind: " << after << " against " << before;
  StopsWithinGrace(*dev);
}

TEST_F(DevLoadTest, AThousandDownloadsAbandonedMidBodyLeaveItServingAndAtRest) {
  auto dev = Start();
  ASSERT_GT(port_, 0);
  const Usage before = AtRest(*dev);
  for (int i = 0; i < 1000; ++i) {
    AbandonDownload(i % 10 == 0 ? "Range: bytes=0-99,1000-8000000\r\n" : "");
  }
  std::string body;
  EXPECT_EQ(Client(port_).Get("/app.js", true, &body), 200);
  EXPECT_EQ(body, kAppJs);
  const Usage after = SettlesTo(*dev, before);
  EXPECT_TRUE(BackTo(after, before)) << "left behind: " << after << " against " << before;
  StopsWithinGrace(*dev);
}

TEST_F(DevLoadTest, ElevenHundredSequentialRequestsUnderADescriptorLimitOf256) {
  auto dev = Start(256);
  ASSERT_GT(port_, 0);
  const Usage before = AtRest(*dev);
  int failed = 0;
  for (int i = 0; i < 1100; ++i) {
    std::string body;
    if (Client(port_).Get("/app.js", true, &body) != 200 || body != kAppJs) {
      ++failed;
    }
  }
  EXPECT_EQ(failed, 0);
  const Usage after = SettlesTo(*dev, before);
  EXPECT_TRUE(BackTo(after, before)) << "left behind: " << after << " against " << before;
  StopsWithinGrace(*dev);
}

TEST_F(DevLoadTest, ThreeHundredSilentConnectionsDoNotHoldUpARequest) {
  auto dev = Start();
  ASSERT_GT(port_, 0);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(Connect(port_));
    ASSERT_GE(silent.back(), 0);
  }
  std::string body;
  EXPECT_EQ(Client(port_).Get("/app.js", true, &body), 200);
  EXPECT_EQ(body, kAppJs);
  StopsWithinGrace(*dev);
  for (const int fd : silent) {
    ::close(fd);
  }
}

TEST_F(DevLoadTest, LargeFileToTwentySlowReadersKeepsMemorySmall) {
  constexpr off_t kSize = 100 << 20;
  {
    const fs::path big = work_.path() / "web" / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, kSize);
  }
  auto dev = Start();
  ASSERT_GT(port_, 0);
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(readers.back()->Get("/big.bin", false, nullptr, 64 << 10), 200);
  }
  // Each reader takes a little more now and then while the others wait.
  for (int round = 0; round < 10; ++round) {
    for (auto& r : readers) {
      ASSERT_TRUE(r->Read(64 << 10));
    }
  }
  const long peak_kb = StatusKb(dev->pid(), "VmHWM");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 100 * 1024) << "resident memory peaked at " << peak_kb << " kB";
  StopsWithinGrace(*dev);
}

}  // namespace
}  // namespace kestal::e2e
