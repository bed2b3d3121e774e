// Cancellation token tripped by Ctrl-C in long-running commands.
#pragma once

#include <stop_token>

namespace kestal::support {

/// A cancellation source shared by a command's work. Transfers, waits and polls
/// check it and end with an ErrorKind::kCanceled error.
class CancelToken {
 public:
  [[nodiscard]] bool Canceled() const { return source_.stop_requested(); }
  void Cancel() { source_.request_stop(); }
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

/// Installs a SIGINT handler that cancels the token, and restores the previous
/// disposition when destroyed, whatever the outcome of the work.
class InterruptScope {
 public:
  explicit InterruptScope(CancelToken& token);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

/// True when Ctrl-C tripped the token of the live InterruptScope; for waits deep in
/// code that is handed no token.
bool InterruptRequested();

}  // namespace kestal::support
