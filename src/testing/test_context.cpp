// TestContext.
#include "testing/test_context.h"

namespace kestal::testing {

TestContext::TestContext(std::string input)
    : in_(std::move(input)),
      io_{in_, out_, err_, -1, -1, false, false, false},
      clock_(std::chrono::system_clock::from_time_t(1'780'000'000)),
      ctx_{io_, env_, clock_, {}, {}, http_, browser_, processes_, cancel_, settings_, services_} {
  terminal_.is_terminal = false;
  ctx_.services.Get<prompt::ConsoleService>().Use(
      terminal_, timers_, [this](std::function<void()> task) { tasks_.Spawn(std::move(task)); });
  env_.Set("HOME", home_.path().string());
  env_.Set("PATH", "/usr/bin:/bin");
  // The post-run update check must never reach the real registry from a test.
  env_.Set("KESTAL_NPM_REGISTRY_URL", "http://127.0.0.1:9");
  settings_.version = "1.0.10";
  ctx_.dirs.cwd = home_.path();  // commands that work in the project directory use HOME
  Refresh();
}

void TestContext::Refresh() {
  ctx_.dirs = DirsFromEnv(env_, ctx_.dirs);
  ctx_.origins = OriginsFromEnv(env_);
}

}  // namespace kestal::testing
