// The only sandbox file that includes the HTTP server library.
#include "sandbox/listener.h"

#include <httplib.h>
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

}  // namespace

struct Listener::Impl {
  std::string name;
  const Routes* routes = nullptr;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex log_mu;
};

Listener::Listener(std::string name, const Routes& routes, const TlsFiles* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->server = tls != nullptr ? std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(),
                                                                        tls->key_file.c_str())
                                 : std::make_unique<httplib::Server>();
  impl_->routes = &routes;
  Impl* impl = impl_.get();
  impl->server->set_payload_max_length(kMaxBodyBytes);
  auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    Response out = impl->routes->Dispatch(FromHttplib(req));
    res.status = out.status;
    for (const auto& [k, v] : out.headers) {
      res.set_header(k, v);
    }
    if (!out.body.empty()) {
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
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

}  // namespace kestal::sandbox
