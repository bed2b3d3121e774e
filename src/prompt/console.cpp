// The console service.
#include "prompt/console.h"

#include "prompt/terminal.h"

namespace kestal::prompt {
namespace {

// Leaves the descriptors alone. Raw mode fails and there is no reader, while Restore succeeds
// because nothing was changed.
class NoTerminal final : public support::Terminal {
 public:
  bool IsTerminal(int /*fd*/) override { return false; }
  Expected<std::string> MakeRaw(int /*fd*/) override { return Fail("not a terminal"); }
  Expected<void> Restore(int /*fd*/, const std::string& /*saved*/) override { return {}; }
  int Columns(int /*fd*/) override { return 0; }
  std::unique_ptr<support::ByteReader> OpenReader(int /*fd*/) override { return nullptr; }
};

}  // namespace

ConsoleService::ConsoleService()
    : no_terminal_(std::make_unique<NoTerminal>()), steady_timers_(NewSteadyTimers()) {}

ConsoleService::~ConsoleService() {
  std::lock_guard lock(mu_);
  // A std::thread destroyed while joinable ends the program, so each one is joined first. This
  // waits for as long as the task runs, so tasks have to end by themselves.
  for (Task& task : tasks_) {
    task.thread.join();
  }
}

// Keeps only pointers to the terminal and timers, so both must outlive the service's use of them
// and every Console made from it.
void ConsoleService::Use(support::Terminal& terminal, Timers& timers, Spawner spawn) {
  terminal_ = &terminal;
  timers_ = &timers;
  spawn_ = std::move(spawn);
}

Console ConsoleService::For(const support::Io& io) {
  support::Terminal* terminal = terminal_;
  if (terminal == nullptr) {
    terminal = io.in_is_terminal ? &support::SystemTerminal() : no_terminal_.get();
  }
  Spawner spawn = spawn_;
  if (!spawn) {
    // Captures the service itself, so a Console must not spawn once the service is gone.
    spawn = [this](std::function<void()> task) { Spawn(std::move(task)); };
  }
  return Console{
      io.out,
      io.in_fd,
      io.out_fd,
      *terminal,
      timers_ != nullptr ? *timers_ : *steady_timers_,
      std::move(spawn),
  };
}

void ConsoleService::Spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Finished threads are joined here so a long prompt does not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set as the thread's last step, so this join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its list entry, so the flag lives as long as either needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

Console ConsoleOf(Context& ctx) {
  Console console = ctx.services.Get<ConsoleService>().For(ctx.io);
  console.dumb = dumbTerminal(ctx);
  return console;
}

Error InterruptedError() { return Error::WithDetail("interrupted", Interrupted{}); }

}  // namespace kestal::prompt
