// One loopback HTTP listener serving one Routes table.
#pragma once

#include <memory>
#include <string>

#include "sandbox/network.h"
#include "sandbox/routes.h"
#include "sandbox/tls.h"
#include "support/error.h"

namespace kestal::sandbox {

class Listener {
 public:
  /// `name` prefixes the one log line per request on standard error. With `tls` the
  /// listener speaks HTTPS with that certificate and key. With `network` every answer
  /// waits its latency and bandwidth and may meet a fault; GET /sandbox/network then
  /// answers (never faulted) with the counts of what was drawn.
  Listener(std::string name, const Routes& routes, const TlsFiles* tls = nullptr,
           Network* network = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds 127.0.0.1 (loopback only) on the port, 0 for a free one; returns the port.
  Expected<int> Bind(int port);
  /// Serves on a thread of its own until Stop().
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestal::sandbox
