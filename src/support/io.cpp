// Real standard streams.
#include "support/io.h"

#include <sys/stat.h>
#include <unistd.h>
#include <iostream>

namespace kestal::support {

// Ties the standard streams to descriptors 0 and 1; a failed fstat counts as no character device.
Io ProcessIo() {
  struct stat st {};
  // /dev/null is a character device but no terminal, so this flag and the isatty one can differ.
  const bool char_device = ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
  return Io{std::cin, std::cout, std::cerr, 0, 1, ::isatty(0) == 1, char_device, ::isatty(1) == 1};
}

}  // namespace kestal::support
