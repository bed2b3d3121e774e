// The local web-app dev server: serves web/, a dev script that points the
// page's embed-auth widget at the developer's backend, and live reload over
// server-sent events.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/loopback_server.h"

namespace kestal::devserver {

inline constexpr std::string_view kDevScriptPath = "/__kestal_embed_dev.js";
inline constexpr std::string_view kSsePath = "/__kestal_dev_sse";
/// The exact bytes of one reload on the event stream.
inline constexpr std::string_view kReloadEvent = "event: reload\ndata: {}\n\n";

/// The open event streams. A broadcast never waits on a client: each one holds
/// at most one undelivered reload, so reloads that pile up for a slow page
/// merge into one.
class ReloadHub {
 public:
  /// One open stream's wake-up: an event counter that any number of broadcasts
  /// leave readable until the stream consumes them all at once.
  class Subscription {
   public:
    Subscription();
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    /// Waits up to `timeout` for a reload; true (and the reload consumed) if
    /// one came.
    bool Wait(std::chrono::milliseconds timeout);
    /// Readable while a reload is pending; for waiting on it with other events.
    [[nodiscard]] int fd() const { return fd_; }

   private:
    friend class ReloadHub;
    void Notify();
    int fd_;
  };

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  /// broadcastReload: one pending reload for every open stream.
  void Broadcast();
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu_;  // sseMu
  std::set<std::shared_ptr<Subscription>> clients_;
};

/// The polling state of the web/ tree: path → last modification time seen.
class TreeWatch {
 public:
  explicit TreeWatch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  /// Walks the tree once; true when a file appeared or its modification time
  /// moved. Deleted files and unreadable entries are not reported.
  bool Scan();

 private:
  std::filesystem::path dir_;
  std::map<std::string, timespec> seen_;
};

/// Binds 127.0.0.1:port, or the next free of `attempts` ports; port 0 takes any
/// free port.
[[nodiscard]] Expected<std::unique_ptr<support::LoopbackServer>> listenWithRetry(
    int port, int attempts, support::ServerHandler handler,
    support::LoopbackServerOptions options = {});

/// Requests the server answers on its event loop: plain GET and HEAD of a file path
/// without a Range (the other requests may block or take long, and go to a worker).
bool AnsweredOnTheLoop(const support::ServerRequest& r);
/// The system's address-in-use error inside a listen failure.
bool isAddrInUse(const Error& err);

/// The dev script for a backend, origin and agent names (sorted by the caller).
std::string DevScript(std::string_view backend_base_url, std::string_view origin,
                      const std::vector<std::string>& agents);

class Server {
 public:
  /// New(port, backendBaseURL, agents): files come from `project_dir`/web.
  Server(int port, std::string backend_base_url, std::vector<std::string> agents,
         std::filesystem::path project_dir, std::ostream& out, std::ostream& err,
         const support::Clock& clock);

  /// Serves until `cancel` trips (quietly) or SIGINT/SIGTERM arrives ("Shutting
  /// down dev server..."); both end with success. Fails only before serving.
  [[nodiscard]] Expected<void> Run(const support::CancelToken& cancel) { return run(cancel, {}); }
  /// As Run (once per Server); `ready` receives the bound address
  /// ("127.0.0.1:<port>") once, when the server accepts requests and stop
  /// signals are being listened for.
  [[nodiscard]] Expected<void> run(const support::CancelToken& cancel,
                                   const std::function<void(const std::string&)>& ready);

  /// The handler of every route (exposed for tests through the server itself).
  void Handle(const support::ServerRequest& request, support::ResponseWriter& writer);

 private:
  void printBanner(const std::string& origin);
  void warnIfDevScriptMissing();
  void serveDevScript(support::ResponseWriter& w);
  void serveSSE(support::ResponseWriter& w);
  void serveStatic(const support::ServerRequest& r, support::ResponseWriter& w);

  int port_;
  std::string backend_base_url_;
  std::vector<std::string> agents_;
  std::filesystem::path web_dir_;
  std::ostream& out_;
  std::ostream& err_;
  const support::Clock& clock_;  // paces the watcher
  std::string origin_;           // set once bound, before `started_` opens
  std::latch started_{1};        // handlers wait for it, so they see the origin
  ReloadHub hub_;
};

}  // namespace kestal::devserver
