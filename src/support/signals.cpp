// Self-pipe signal delivery: the handler only writes the signal number, a
// thread reads it.
#include "support/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>

namespace kestal::support {
namespace {

std::atomic<int> g_signal_pipe{-1};
std::map<int, struct sigaction> g_previous;

void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalNotifier::SignalNotifier(std::initializer_list<int> signals,
                               std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_signal_pipe.store(pipe_[1]);
  thread_ = std::thread([this] {
    unsigned char b = 0;
    while (true) {
      const ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n != 1 || b == 0) {
        return;  // closed, or told to stop
      }
      on_signal_(b);
    }
  });
  for (const int signo : signals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, &g_previous[signo]);
  }
}

SignalNotifier::~SignalNotifier() {
  if (pipe_[1] < 0) {
    return;
  }
  for (const auto& [signo, previous] : g_previous) {
    sigaction(signo, &previous, nullptr);
  }
  g_previous.clear();
  g_signal_pipe.store(-1);
  const unsigned char stop = 0;
  [[maybe_unused]] auto n = ::write(pipe_[1], &stop, 1);
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// A server writes to peers that may leave at any moment. send() can be told not to raise
// SIGPIPE (MSG_NOSIGNAL), but sendfile() and a TLS library's write() cannot. Ignoring the
// signal for the whole process would cover them, but would also change what happens when
// kestal's own standard output is a closed pipe (`kestal ... | head -1` must end quietly, not
// go on writing into nothing). The kernel raises SIGPIPE at the thread that made the write,
// so blocking it in the server's own threads is enough: there it stays pending, harmless
// (ordinary signals do not queue, so at most one waits), and the write fails with EPIPE,
// which ends that one connection. Children start with an empty mask and nothing pending.
void BlockBrokenPipeSignal() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

}  // namespace kestal::support
