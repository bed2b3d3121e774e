// The command's standard streams and what they are connected to.
#pragma once

#include <iosfwd>

namespace kestal::support {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int in_fd = 0;  // for raw-mode terminal input
  int out_fd = 1;
  bool in_is_terminal = false;     // isTTY: stdin is a terminal
  bool in_is_char_device = false;  // isInteractive: stdin is a character device
  bool out_is_terminal = false;
};

/// Io over the process's real standard streams.
Io ProcessIo();

}  // namespace kestal::support
