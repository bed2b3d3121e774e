// Signal delivery to a callback and restoration of the previous handler.
#include "support/signals.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

// Checks SignalNotifier against a real signal handler installed beforehand: signals raised in the
// notifier's block must reach only its callback, and one raised after the block must reach the
// counting handler again. The callback runs on the notifier's thread, so the list it fills is
// shared under a mutex and awaited through a condition variable.
std::atomic<int> g_previous_calls{0};
void CountingHandler(int) { ++g_previous_calls; }

TEST(SignalNotifier, DeliversSignalsThenRestoresThePreviousHandler) {
  g_previous_calls = 0;
  struct sigaction counting {};
  counting.sa_handler = CountingHandler;
  sigemptyset(&counting.sa_mask);
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGTERM, &counting, &original), 0);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  {
    SignalNotifier notifier({SIGTERM, SIGUSR1}, [&](int signo) {
      std::lock_guard lock(mu);
      seen.push_back(signo);
      cv.notify_all();
    });
    // raise() returns after the handler has run, so the two bytes enter the pipe in this order.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGUSR1}));
    EXPECT_EQ(g_previous_calls.load(), 0) << "the earlier handler must not see the signal";
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(g_previous_calls.load(), 1) << "the earlier handler is back";
  sigaction(SIGTERM, &original, nullptr);
}

}  // namespace
}  // namespace kestal::support
