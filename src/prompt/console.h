// What the prompts talk to: the output stream, the terminal behind standard input, timers,
// and a way to start background work; and the error a prompt returns on Ctrl-C.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "context.h"
#include "prompt/timer.h"
#include "support/error.h"
#include "support/io.h"
#include "support/terminal.h"

namespace kestal::prompt {

struct Console {
  std::ostream& out;
  int in_fd = 0;
  int out_fd = 1;
  support::Terminal& terminal;
  Timers& timers;
  /// Starts a task that runs beside the prompt (suggestion queries).
  std::function<void(std::function<void()>)> spawn;
  /// The terminal cannot move its cursor (TERM=dumb): prompts that redraw in raw mode
  /// fall back to their line forms.
  bool dumb = false;
};

/// Detail of the error a prompt returns when the user presses Ctrl-C. The prompt has put
/// the terminal back; the entry point ends the command with status 1 and no message.
struct Interrupted {};
Error InterruptedError();

/// The console parts a Context owns, one set per run (main) or per test (TestContext):
/// the real terminal, steady timers and threads for background tasks, or test parts put
/// in their place. Tasks still running when the service goes are joined, never detached.
class ConsoleService {
 public:
  using Spawner = std::function<void(std::function<void()>)>;

  ConsoleService();
  ~ConsoleService();
  ConsoleService(const ConsoleService&) = delete;
  ConsoleService& operator=(const ConsoleService&) = delete;

  /// Puts test parts in place of the terminal, the timers and the threads.
  void Use(support::Terminal& terminal, Timers& timers, Spawner spawn);
  /// The console over `io`'s streams. Without test parts, standard input that the streams
  /// say is no terminal gets a stand-in, so nothing probes the real descriptors behind
  /// the streams' back.
  Console For(const support::Io& io);

 private:
  void Spawn(std::function<void()> task);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::unique_ptr<support::Terminal> no_terminal_;
  std::unique_ptr<Timers> steady_timers_;
  support::Terminal* terminal_ = nullptr;  // test parts, when put in place
  Timers* timers_ = nullptr;
  Spawner spawn_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

/// The console of `ctx`, from the service it owns; dumb when TERM is "dumb".
Console ConsoleOf(Context& ctx);

}  // namespace kestal::prompt
