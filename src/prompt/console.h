// What the prompts talk to: the output stream, the terminal behind standard input, timers,
// and a way to start background work; and the error a prompt returns on Ctrl-C.
#pragma once

#include <functional>
#include <iosfwd>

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
};

/// Detail of the error a prompt returns when the user presses Ctrl-C. The prompt has put
/// the terminal back; the entry point ends the command with status 1 and no message.
struct Interrupted {};
Error InterruptedError();

/// The console of the running program: real terminal, steady timers, threads.
Console SystemConsole(const support::Io& io);

}  // namespace kestal::prompt
