// libFuzzer target: any bytes from a peer, parsed as a stream of pipelined requests, must
// give requests, "incomplete" or a refusal, never a crash, a hang or a read past the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  kestal::support::ServerRequest req;
  while (true) {
    const auto parsed = kestal::support::ParseRequest(rest, req);
    if (parsed.status != kestal::support::ParseResult::Status::kComplete) {
      break;
    }
    // A complete request uses some of the data and never more than there is.
    if (parsed.consumed == 0 || parsed.consumed > rest.size() ||
        req.body.size() > kestal::support::kMaxRequestBodyBytes) {
      __builtin_trap();
    }
    (void)req.WantsKeepAlive();
    (void)req.Query("code");
    (void)req.Header("Content-Length");
    rest.remove_prefix(parsed.consumed);
  }
  return 0;
}
