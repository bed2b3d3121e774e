/*
 * Checks which parts a ConsoleService puts into a Console and what becomes of the tasks spawned
 * through it. Over plain streams the console gets a terminal that refuses raw mode, and its tasks
 * run on threads that the service joins in its destructor. With a test context, the same calls
 * reach the context's own terminal, timers and task queue. A Console refers to parts held
 * elsewhere, so each test keeps the service or context alive while it uses one.
 */
#include "prompt/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "prompt/select.h"
#include "testing/test_context.h"

namespace kestal::prompt {
namespace {

TEST(ConsoleService, WithoutTerminalStreamsUsesAStandIn) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // 7 and 8 are arbitrary descriptors that only have to come back unchanged.
  const support::Io io{in, out, err, 7, 8, false, false, false};
  ConsoleService service;
  Console console = service.For(io);
  EXPECT_EQ(&console.out, static_cast<std::ostream*>(&out));
  EXPECT_EQ(console.in_fd, 7);
  EXPECT_EQ(console.out_fd, 8);
  EXPECT_FALSE(console.terminal.IsTerminal(7));
  EXPECT_FALSE(console.terminal.MakeRaw(7).has_value());
  EXPECT_EQ(console.terminal.OpenReader(7), nullptr);
  // The same service hands out the same timers each time.
  EXPECT_EQ(&service.For(io).timers, &console.timers);
}

TEST(ConsoleService, TasksRunBesideAndAreJoinedWhenTheServiceGoes) {
  std::istringstream in;
  std::ostringstream out;
  const support::Io io{in, out, out, -1, -1, false, false, false};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> finished = 0;
  std::thread::id ran_on;
  {
    ConsoleService service;
    Console console = service.For(io);
    for (int i = 0; i < 3; ++i) {
      console.spawn([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
        // A plain variable, written under the lock; the joins make it ready to read after the
        // block.
        ran_on = std::this_thread::get_id();
        ++finished;
      });
    }
    {
      // Must happen before the block ends, or the joins would wait forever for tasks that wait for
      // this flag.
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }  // the service joins its tasks here
  EXPECT_EQ(finished.load(), 3);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ConsoleService, ContextPromptsUseTheTestParts) {
  testing::TestContext tc;
  EXPECT_FALSE(ConsoleOf(tc.ctx()).terminal.IsTerminal(0));  // no terminal by default

  tc.terminal().is_terminal = true;
  // Typed ahead for the select below: Down goes from entry 0 to entry 1, and Enter accepts it.
  tc.terminal().keyboard->Type("\x1b[B\r");
  Console console = ConsoleOf(tc.ctx());
  EXPECT_EQ(&console.timers, static_cast<Timers*>(&tc.timers()));
  auto got = InteractiveSelect(console, "Mode", {"Provider", "Consumer"}, 0, "");
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, 1);
  EXPECT_NE(tc.out().find("Consumer"), std::string::npos);
  EXPECT_EQ(tc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));

  console.spawn([] {});
  EXPECT_EQ(tc.tasks().Pending(), 1U);  // held for the test, not run on a thread
}

}  // namespace
}  // namespace kestal::prompt
