// RAND_bytes behind an Expected.
#include "support/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kestal::support {

// Fills n bytes through RAND_bytes, where only a return of 1 is success; zero bytes give an empty
// string without asking the source.
Expected<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string("random source: ") + buf);
  }
  return out;
}

}  // namespace kestal::support
