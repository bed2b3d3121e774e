// The dev server: routes, banner, live reload and the lifecycle of one `kestal
// dev` run.
#include "devserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devserver/static_files.h"
#include "file_limits.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/signals.h"
#include "support/strings.h"

namespace kestal::devserver {
namespace {

// Serves a project's web directory on loopback and tells open pages to reload when a file in it
// changes. Server::run binds a port, sets the origin and opens the latch that requests wait on,
// then blocks until a signal or a cancellation. Meanwhile the Watcher thread scans the directory
// and has the hub raise an eventfd for each open stream; serveSSE wakes on it and writes the event
// that the script from DevScript listens for. On the way out the server shuts down first, then the
// watcher thread is joined.
constexpr int kPortAttempts = 5;
constexpr auto kWatchInterval = std::chrono::milliseconds(500);
constexpr auto kShutdownGrace = std::chrono::seconds(3);

std::string InvalidPort(int port) {
  return "devserver: listen on 127.0.0.1:" + std::to_string(port) + ": listen tcp: address " +
         std::to_string(port) + ": invalid port";
}

// The watcher task: rescans every half second, on the context's clock, until stopped.
class Watcher {
 public:
  Watcher(const std::filesystem::path& dir, ReloadHub& hub, const support::Clock& clock)
      : watch_(dir), hub_(hub), clock_(clock), thread_([this] { Loop(); }) {}
  // Cancelling ends the sleep in Loop; without it the join would wait forever. The join lets a
  // running scan finish, so the thread does not outlive the members and the hub it uses.
  ~Watcher() {
    stop_.Cancel();
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  // However many files changed between two scans, the pages get one broadcast.
  void Loop() {
    while (clock_.Sleep(kWatchInterval, &stop_)) {
      if (watch_.Scan()) {
        hub_.Broadcast();
      }
    }
  }

  TreeWatch watch_;
  ReloadHub& hub_;
  const support::Clock& clock_;
  support::CancelToken stop_;
  std::thread thread_;  // last: starts after the members it uses exist
};

}  // namespace

// EFD_NONBLOCK keeps the read in Wait and the write in Notify from blocking, and EFD_CLOEXEC
// closes the descriptor on exec. If eventfd fails, fd_ is -1, which the destructor checks for.
ReloadHub::Subscription::Subscription() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReloadHub::Subscription::~Subscription() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// True means that at least one reload was pending. After three Notify calls the counter is 3: the
// first Wait returns true, the next one finds nothing. A timeout of 0 only looks, and a poll error
// counts as no reload.
bool ReloadHub::Subscription::Wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  uint64_t count = 0;
  // Reading the counter takes every pending reload at once: they merge into one.
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void ReloadHub::Subscription::Notify() {
  const uint64_t one = 1;
  // Non-blocking: a counter that cannot grow already holds a pending reload.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

// The hub and the caller share ownership, so the descriptor stays open for Broadcast even if the
// caller lets go without unsubscribing.
std::shared_ptr<ReloadHub::Subscription> ReloadHub::Subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  clients_.insert(s);
  return s;
}

// Broadcast holds the same lock, so once this returns no notification to the subscription is under
// way or will follow.
void ReloadHub::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mu_);
  clients_.erase(subscription);
}

// Notify does not block, so a slow page cannot keep the lock held.
void ReloadHub::Broadcast() {
  std::lock_guard lock(mu_);
  for (const auto& client : clients_) {
    client->Notify();
  }
}

size_t ReloadHub::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

// A path not seen before or a different modification time, down to the nanosecond, counts as a
// change. The walk goes on after the first change so that seen_ is brought up to date in one pass;
// stopping early would report the remaining files again at the next scan.
bool TreeWatch::Scan() {
  bool changed = false;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(
      dir_, std::filesystem::directory_options::skip_permission_denied, ec);
  // If the directory cannot be opened, ec is set, the loop does not run and the result is "no
  // change". An error during the walk ends it with what was found so far.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat gives a symbolic link's own time, not its target's. An entry that vanished since it
    // was listed is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    const std::string key = it->path().string();
    const auto found = seen_.find(key);
    if (found == seen_.end() || found->second.tv_sec != st.st_mtim.tv_sec ||
        found->second.tv_nsec != st.st_mtim.tv_nsec) {
      changed = true;
      seen_[key] = st.st_mtim;
    }
  }
  return changed;
}

// Goes by the errno attached to the error, not by its text. An error without one counts as
// something else, which ends the retries in listenWithRetry.
bool isAddrInUse(const Error& err) {
  const auto* detail = err.Find<support::ListenErrno>();
  return detail != nullptr && detail->code == EADDRINUSE;
}

// Attempts is the number of ports tried, at least one: port 4000 with 5 attempts covers 4000 to
// 4004. Only a port in use leads on to the next; another error is returned at once, since a
// different port need not cure it.
Expected<std::unique_ptr<support::LoopbackServer>> listenWithRetry(
    int port, int attempts, support::ServerHandler handler,
    support::LoopbackServerOptions options) {
  attempts = std::max(attempts, 1);
  // Port 0 lets the system pick a free port, so there is nothing to retry. The caller reads the
  // chosen one from the server.
  if (port == 0) {
    auto server = support::LoopbackServer::Listen("127.0.0.1", 0, handler, options);
    if (!server) {
      return Fail(server.error().Wrap("devserver: listen on 127.0.0.1:0"));
    }
    return server;
  }
  Error last;
  for (int i = 0; i < attempts; ++i) {
    const int candidate = port + i;
    // The socket layer would wrap a port outside 16 bits around to another one.
    if (candidate < 0 || candidate > 65535) {
      // Starting at 65534 with both remaining ports taken, the third turn ends here and not with
      // the summary below.
      return Fail(InvalidPort(candidate));
    }
    // The handler and options are not moved, because a later turn needs them again.
    auto server = support::LoopbackServer::Listen("127.0.0.1", candidate, handler, options);
    if (server) {
      return server;
    }
    if (!isAddrInUse(server.error())) {
      return Fail(
          server.error().Wrap("devserver: listen on 127.0.0.1:" + std::to_string(candidate)));
    }
    last = server.error();
  }
  // Reached only when each port tried was in use, so the last error belongs to the highest of
  // them.
  return Fail(last.WrapAs("ports " + std::to_string(port) + "\u2013" +
                          std::to_string(port + attempts - 1) +
                          " are all in use \u2014 stop a conflicting process or run: kestal dev "
                          "--port <other> (last error: " +
                          last.what() + ")"));
}

std::string DevScript(std::string_view backend_base_url, std::string_view origin,
                      const std::vector<std::string>& agents) {
  std::string cdm(backend_base_url);
  while (!cdm.empty() && cdm.back() == '/') {
    cdm.pop_back();
  }
  cdm += "/api/v1/cdm";
  const std::string agents_json =
      support::WriteJson(nlohmann::json(agents), support::JsonIndent::kCompact);
  // The settings are assigned in a statement of their own ahead of the function, so a browser
  // without EventSource still gets them and loses only the live reload.
  return "window.__KESTAL_EMBED_DEV__ = {\n  backendBaseUrl: " + support::Quote(backend_base_url) +
         ",\n  cdmUrl: " + support::Quote(cdm) + ",\n  origin: " + support::Quote(origin) +
         ",\n  agents: " + agents_json + "\n};\n" +
         R"JS((function () {
  try {
    if (typeof EventSource === "undefined") {
      return;
    }
    var source = new EventSource("/__kestal_dev_sse");
    source.addEventListener("reload", function () {
      window.location.reload();
    });
  } catch (e) {
    // hot reload is best-effort
  }
})();
)JS";
}

Server::Server(int port, std::string backend_base_url, std::vector<std::string> agents,
               std::filesystem::path project_dir, std::ostream& out, std::ostream& err,
               const support::Clock& clock)
    : port_(port),
      backend_base_url_(std::move(backend_base_url)),
      agents_(std::move(agents)),
      web_dir_(std::move(project_dir) / "web"),
      out_(out),
      err_(err),
      clock_(clock) {
  // Sorted once here, so the dev script and the banner list the agents in the same order however
  // they were given.
  std::sort(agents_.begin(), agents_.end());
}

// Serves as runs_inline, so true is only right for work that does not wait: an event stream
// answered there would occupy the loop for as long as its page stays open.
bool AnsweredOnTheLoop(const support::ServerRequest& r) {
  // A file is one open and one fstat; a path ending in "/" may need a directory listing
  // and a Range header several reads of the file, so those go to a worker like the
  // stream and the dev script.
  return (r.method == "GET" || r.method == "HEAD") && !r.path.empty() && !r.path.ends_with('/') &&
         r.path != kSsePath && r.path != kDevScriptPath && r.Header("Range").empty();
}

void Server::Handle(const support::ServerRequest& r, support::ResponseWriter& w) {
  // A request can arrive as soon as the socket listens, before run has set origin_. The latch
  // holds it back until then; afterwards origin_ is only read, so handlers need no lock.
  started_.wait();
  if (r.path == kDevScriptPath) {
    serveDevScript(w);
  } else if (r.path == kSsePath) {
    serveSSE(w);
  } else {
    serveStatic(r, w);
  }
}

void Server::serveDevScript(support::ResponseWriter& w) {
  w.SetHeader("Content-Type", "application/javascript");
  w.SetHeader("Cache-Control", "no-store");
  w.Body(DevScript(backend_base_url_, origin_, agents_));
}

void Server::serveSSE(support::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  // Subscribe before the page sees the headers: a reload right after it connected must
  // reach it. The stream's thread then sleeps in the kernel until a reload or the page
  // leaving; open pages cost no polling and never hold up file requests.
  const auto subscription = hub_.Subscribe();
  if (!w.BeginStream()) {
    // Each way out after Subscribe has to unsubscribe, or the hub would keep the descriptor open
    // and go on notifying it.
    hub_.Unsubscribe(subscription);
    return;
  }
  while (w.WaitForEvent(subscription->fd())) {
    // Wait also resets the eventfd. Without that it would stay readable and this loop would send
    // reloads without end. When Wait finds nothing, the loop simply waits again.
    if (subscription->Wait(std::chrono::milliseconds(0)) && !w.Write(kReloadEvent)) {
      break;
    }
  }
  hub_.Unsubscribe(subscription);
}

void Server::serveStatic(const support::ServerRequest& r, support::ResponseWriter& w) {
  // With no-cache a browser must check back before it reuses a stored copy, so a reload shows the
  // changed file.
  w.SetHeader("Cache-Control", "no-cache");
  ServeFile(web_dir_, r, w);
}

void Server::printBanner(const std::string& origin) {
  out_ << "kestal dev \u2014 local embed dev server\n"
       << "  Origin:  " << origin << "\n"
       << "  Agents:  " << support::Join(agents_, ", ") << "\n"
       << "  Hot reload:    " << origin << kSsePath << "\n"
       << "\n"
       << "Listening on " << origin << "\n";
  out_.flush();
}

void Server::warnIfDevScriptMissing() {
  auto html = support::ReadFile(web_dir_ / "index.html", file_limits::kWebPage);
  // A plain text search that only leads to a warning. A page that cannot be read gives no message,
  // and the server starts either way.
  if (html && html->find(kDevScriptPath) == std::string::npos) {
    err_ << "Warning: web/index.html does not reference " << kDevScriptPath
         << " \u2014 the page will not load the dev script.\n";
    err_.flush();
  }
}

// Blocks until it is told to stop. Failing to bind a port is the only error returned; a signal and
// a cancellation both end in success.
Expected<void> Server::run(const support::CancelToken& cancel,
                           const std::function<void(const std::string&)>& ready) {
  enum class Stop { kNone, kContext, kSignal };
  std::mutex mu;
  std::condition_variable cv;
  Stop stop = Stop::kNone;
  auto request_stop = [&](Stop why) {
    {
      std::lock_guard lock(mu);
      // The first reason stays, so a signal after a cancellation does not change how the stop is
      // reported. The lock keeps a request from slipping in between the waiter's check and its
      // sleep.
      if (stop == Stop::kNone) {
        stop = why;
      }
    }
    cv.notify_all();
  };

  support::LoopbackServerOptions options;
  options.runs_inline = AnsweredOnTheLoop;
  auto server = listenWithRetry(
      port_, kPortAttempts,
      [this](const support::ServerRequest& r, support::ResponseWriter& w) { Handle(r, w); },
      std::move(options));
  if (!server) {
    return Fail(server.error());
  }
  const int bound = (*server)->port();
  // With port 0 no particular port was asked for, so there is nothing to report.
  if (port_ != 0 && port_ != bound) {
    err_ << "Port " << port_ << " in use; bound to " << bound << " instead.\n";
    err_.flush();
  }
  // This and origin_ must be written before count_down, which lets the waiting handlers go on.
  port_ = bound;
  origin_ = "http://localhost:" + std::to_string(bound);
  started_.count_down();

  // Listening for signals before announcing readiness means a signal sent as
  // soon as the banner shows is already a clean shutdown.
  support::SignalNotifier signals({SIGINT, SIGTERM}, [&](int) { request_stop(Stop::kSignal); });
  // If the token is already cancelled, the callback runs right here, and the wait below returns at
  // once because its predicate holds.
  std::stop_callback on_cancel(cancel.token(), [&] { request_stop(Stop::kContext); });
  if (ready) {
    ready("127.0.0.1:" + std::to_string(bound));
  }
  printBanner(origin_);
  warnIfDevScriptMissing();
  // Declared last and so destroyed first: its thread has ended before the server goes. The signal
  // and cancel callbacks likewise go before the mutex, condition variable and flag they use.
  Watcher watcher(web_dir_, hub_, clock_);

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop != Stop::kNone; });
  }
  if (stop == Stop::kSignal) {
    out_ << "\nShutting down dev server...\n";
    out_.flush();
  }
  (*server)->Shutdown(kShutdownGrace);
  return {};
}

}  // namespace kestal::devserver
