// Platform-independent part of the terminal layer.
#include "support/terminal.h"

namespace kestal::support {

const Error& EndOfInput() {
  static const Error kEof = Error::Sentinel("EOF");
  return kEof;
}

}  // namespace kestal::support
