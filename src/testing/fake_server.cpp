// FakeServer on cpp-httplib; the only test file that includes it.
#include "testing/fake_server.h"

#include <httplib.h>
#include <atomic>
#include <thread>
#include <utility>

#include "support/strings.h"

namespace kestal::testing {
namespace {

// One store for the whole process, shared by all FakeServers. `mu` guards `bodies`; `on` is atomic
// so that it can be read without the lock.
struct ServedBodies {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<std::string> bodies;
};

ServedBodies& Served() {
  static ServedBodies served;
  return served;
}

// Runs on the server's request threads. The flag is tested before locking, so with recording off a
// response costs one atomic load. Empty bodies are not kept.
void KeepServed(const std::string& body) {
  ServedBodies& served = Served();
  if (served.on.load() && !body.empty()) {
    std::lock_guard lock(served.mu);
    served.bodies.push_back(body);
  }
}

}  // namespace

void RecordServedBodies(bool on) { Served().on.store(on); }

// The exchange leaves an empty list behind, so a body is handed out once. Switching recording off
// does not clear the list; only this call does.
std::vector<std::string> TakeServedBodies() {
  ServedBodies& served = Served();
  std::lock_guard lock(served.mu);
  return std::exchange(served.bodies, {});
}

// Lower-cases the name because the constructor stores header names that way. When a header was
// sent more than once, this returns just one of its values.
std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(support::ToLower(name));
  return it == headers.end() ? "" : it->second;
}

// `mu` guards `requests` and `routes`, which request threads and the test thread both use. `port`
// needs no lock: it is set before the thread starts and not changed after.
struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
};

// The handlers keep a raw pointer to Impl. That holds because Impl stays at one heap address and
// the destructor joins the thread before releasing it.
FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto dispatch = [impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    // "/a?x=1" gives the query "x=1"; "/a" and "/a?" both give "".
    const auto q = req.target.find('?');
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      r.headers.emplace(support::ToLower(k), v);
    }
    r.body = req.body;
    for (const auto& [name, part] : req.files) {
      r.form.emplace(name, part.content);
    }
    FakeHandler handler;
    {
      // The request is recorded before the route lookup, so unrouted ones are kept too. The
      // handler is copied out and called after the lock is released, so it may itself call Route()
      // or requests() without deadlocking.
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(r);
      auto it = impl->routes.find({req.method, req.path});
      if (it != impl->routes.end()) {
        handler = it->second;
      }
    }
    if (!handler) {
      res.status = 404;
      res.set_content("{\"error\":\"no route\"}", "application/json");
      return;
    }
    FakeResponse out = handler(r);
    KeepServed(out.body);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) {
      res.set_header(k, v);
    }
    if (!out.body.empty() || !out.content_type.empty()) {
      res.set_content(out.body, out.content_type);
    }
  };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    const std::string method = m;
    auto h = [dispatch](const httplib::Request& req, httplib::Response& res) {
      dispatch(req, res);
    };
    if (method == "GET") impl->server.Get(".*", h);
    if (method == "POST") impl->server.Post(".*", h);
    if (method == "PUT") impl->server.Put(".*", h);
    if (method == "PATCH") impl->server.Patch(".*", h);
    if (method == "DELETE") impl->server.Delete(".*", h);
  }
  // Binding happens before the thread starts, so the port is known by the time the constructor
  // returns.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() {
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  impl_->server.stop();
  impl_->thread.join();
}

void FakeServer::Route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  // A second Route for the same method and path replaces the first, even while the server runs.
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeServer::Route(const std::string& method, const std::string& path, FakeResponse response) {
  Route(method, path, [response](const RecordedRequest&) { return response; });
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::port() const { return impl_->port; }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeServer::calls() const {
  std::vector<std::string> out;
  // requests() takes the lock and returns a copy. Don't lock here as well: the mutex is not
  // recursive.
  for (const auto& r : requests()) {
    out.push_back(r.method + " " + r.target);
  }
  return out;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace kestal::testing
