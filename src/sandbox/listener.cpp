// The only sandbox file that includes the HTTP server library.
#include "sandbox/listener.h"

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/signals.h"
#include "support/strings.h"

namespace kestal::sandbox {
namespace {

// Request bodies are small JSON or form documents; a larger one is refused before reading.
constexpr size_t kMaxBodyBytes = 4 << 20;

Request FromHttplib(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) {
    r.query.emplace(k, v);
  }
  for (const auto& [k, v] : req.headers) {
    r.headers.emplace(support::ToLower(k), v);
  }
  r.body = req.body;
  for (const auto& [k, file] : req.files) {
    r.multipart.emplace(k, file.content);
  }
  return r;
}

// A stalled answer holds its connection until the client gives up or the listener stops.
constexpr auto kLongestStall = std::chrono::minutes(2);

void Pause(std::chrono::milliseconds d) {
  if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

struct Listener::Impl {
  std::string name;
  const Routes* routes = nullptr;
  Network* network = nullptr;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex log_mu;
  std::atomic<bool> stopping{false};

  // Faults that replace the service's answer; false when the service should answer.
  bool Refuse(Fault fault, httplib::Response& res) const {
    switch (fault) {
      case Fault::kUnavailable:
        res.status = 503;
        res.set_content(R"({"error":"service unavailable: injected"})", "application/json");
        return true;
      case Fault::kThrottled:
        res.status = 429;
        res.set_header(
            "Retry-After",
            std::to_string(std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::seconds>(network->options().retry_after)
                       .count())));
        res.set_content(R"({"error":"too many requests: injected"})", "application/json");
        return true;
      case Fault::kReset:
        // The library always sends a status line; the connection ends right after it.
        res.set_chunked_content_provider("application/json",
                                         [](size_t, httplib::DataSink&) { return false; });
        return true;
      default:
        return false;
    }
  }

  // Faults that spoil the service's answer on its way out.
  void Spoil(Fault fault, httplib::Response& res, std::string body, const std::string& type) const {
    const size_t length = body.size();
    res.set_content_provider(
        length, type,
        [this, fault, body = std::move(body)](size_t, size_t, httplib::DataSink& sink) {
          if (fault == Fault::kTruncate) {
            sink.write(body.data(), body.size() / 2);
            return false;
          }
          const auto until = std::chrono::steady_clock::now() + kLongestStall;
          while (!stopping && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return false;
        });
  }
};

Listener::Listener(std::string name, const Routes& routes, const TlsFiles* tls, Network* network)
    : impl_(std::make_unique<Impl>()) {
  impl_->network = network;
  impl_->name = std::move(name);
  impl_->server = tls != nullptr ? std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(),
                                                                        tls->key_file.c_str())
                                 : std::make_unique<httplib::Server>();
  impl_->routes = &routes;
  Impl* impl = impl_.get();
  impl->server->set_payload_max_length(kMaxBodyBytes);
  auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    Network* net = impl->network;
    if (net != nullptr && req.method == "GET" && req.path == "/sandbox/network") {
      res.set_content(net->CountsJson(), "application/json");
      return;
    }
    const Fault fault = net != nullptr ? net->Draw() : Fault::kNone;
    if (net != nullptr && impl->Refuse(fault, res)) {
      Pause(net->Delay(req.body.size()));
      return;
    }
    Response out = impl->routes->Dispatch(FromHttplib(req));
    if (net != nullptr) {
      Pause(net->Delay(req.body.size() + out.body.size()));
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) {
      res.set_header(k, v);
    }
    if (fault == Fault::kStall || (fault == Fault::kTruncate && out.body.size() > 1)) {
      impl->Spoil(fault, res, std::move(out.body), out.content_type);
    } else if (!out.body.empty()) {
      res.set_content(out.body, out.content_type);
    }
  };
  impl->server->Get(".*", handle);
  impl->server->Post(".*", handle);
  impl->server->Put(".*", handle);
  impl->server->Patch(".*", handle);
  impl->server->Delete(".*", handle);
  impl->server->Options(".*", handle);
  // The query is left out of the log: it carries sign-in codes and states.
  impl->server->set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(impl->log_mu);
    std::cerr << "  [sandbox " << impl->name << "] " << req.method << ' ' << req.path << " -> "
              << res.status << '\n';
  });
}

Listener::~Listener() { Stop(); }

Expected<int> Listener::Bind(int port) {
  const int bound = port == 0 ? impl_->server->bind_to_any_port("127.0.0.1")
                              : (impl_->server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return Fail(impl_->name + ": cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return bound;
}

void Listener::Start() {
  impl_->thread = std::thread([impl = impl_.get()] {
    // The library's worker threads start from this one and inherit the mask: a TLS write to a
    // client that has gone must end that connection, not the sandbox.
    support::BlockBrokenPipeSignal();
    impl->server->listen_after_bind();
  });
}

void Listener::Stop() {
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

}  // namespace kestal::sandbox
