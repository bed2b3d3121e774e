// Termination signals delivered to a callback, for servers that shut down
// cleanly.
#pragma once

#include <functional>
#include <initializer_list>
#include <thread>

namespace kestal::support {

/// While alive, the given signals (e.g. SIGINT, SIGTERM) call `on_signal` on a
/// thread of its own instead of their previous disposition, which comes back on
/// destruction. One instance at a time; it may be nested inside an
/// InterruptScope.
class SignalNotifier {
 public:
  SignalNotifier(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  std::function<void(int)> on_signal_;
  std::thread thread_;
  int pipe_[2] = {-1, -1};
};

/// Makes a write to a peer that has gone fail with EPIPE in the calling thread instead of
/// killing the process with SIGPIPE; threads the caller starts afterwards inherit it. Server
/// threads call it first thing; the process's other threads keep the default, so kestal's own
/// output to a closed pipe still ends it quietly.
void BlockBrokenPipeSignal();

}  // namespace kestal::support
