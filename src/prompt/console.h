// What the prompts talk to: the output stream, the terminal behind standard input, timers,
// a way to start background work, and a way to end the process on Ctrl-C.
#pragma once

#include <functional>
#include <iosfwd>

#include "prompt/timer.h"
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
  /// Ends the process with the status; Ctrl-C in a raw prompt calls it and never returns.
  std::function<void(int)> exit;
};

/// The console of the running program: real terminal, steady timers, threads, exit.
Console SystemConsole(const support::Io& io);

}  // namespace kestal::prompt
