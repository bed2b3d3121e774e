// SIGINT → cancellation. A watcher thread turns the async-signal-safe pipe write
// into a stop request, since std::stop_source is not async-signal-safe.
#include "support/cancel.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <thread>

namespace kestal::support {
namespace {

// Both ends are -1 while no pipe is open; the destructor then returns early, with no handler or
// thread to undo.
int g_interrupt_pipe[2] = {-1, -1};
struct sigaction g_previous_action;
std::thread g_watcher;
std::atomic<const CancelToken*> g_scope_token{nullptr};

void OnInterrupt(int) {
  const char b = 1;
  // Writes 1, which the watcher takes as a request to cancel; 0 is the destructor's order to stop.
  [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], &b, 1);
}

}  // namespace

InterruptScope::InterruptScope(CancelToken& token) {
  g_scope_token = &token;
  if (::pipe(g_interrupt_pipe) != 0) {
    return;
  }
  g_watcher = std::thread([&token, fd = g_interrupt_pipe[0]] {
    char b = 0;
    while (true) {
      const ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 1 && b == 1) {
        token.Cancel();
        continue;
      }
      return;  // closed or told to stop
    }
  });
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous_action);
}

InterruptScope::~InterruptScope() {
  g_scope_token = nullptr;
  if (g_interrupt_pipe[1] < 0) {
    return;
  }
  // The old handler comes back first, so that a later Ctrl-C no longer goes to a pipe about to be
  // closed. The join has to precede the closes because the watcher still reads from the pipe.
  sigaction(SIGINT, &g_previous_action, nullptr);
  const char stop = 0;
  [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], &stop, 1);
  g_watcher.join();
  ::close(g_interrupt_pipe[0]);
  ::close(g_interrupt_pipe[1]);
  g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
}

bool InterruptRequested() {
  const CancelToken* token = g_scope_token;
  return token != nullptr && token->Canceled();
}

}  // namespace kestal::support
