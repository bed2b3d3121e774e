// The program's console.
#include "prompt/console.h"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace kestal::prompt {

Console SystemConsole(const support::Io& io) {
  std::ostream& out = io.out;
  return Console{
      out,
      io.in_fd,
      io.out_fd,
      support::SystemTerminal(),
      SystemTimers(),
      [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
      [&out](int status) {
        out.flush();
        std::cerr.flush();
        std::exit(status);
      },
  };
}

}  // namespace kestal::prompt
