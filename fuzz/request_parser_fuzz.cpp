// libFuzzer target: any bytes from a peer, parsed as a stream of pipelined requests, must
// give requests, "incomplete" or a refusal, never a crash, a hang or a read past the data.
// Every accepted request also goes through what the servers do with it next: the query,
// the headers, the Host check and the cleaning of its decoded path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/request_parser.h"

namespace {

using kestal::support::ParseResult;
using kestal::support::ServerRequest;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

void Inspect(const ServerRequest& req) {
  (void)req.WantsKeepAlive();
  (void)req.Query("code");
  (void)req.Query("error_description");
  (void)req.Header("Content-Length");
  (void)kestal::support::IsLoopbackHost(req.Header("Host"), 8787);
  // The cleaned path is rooted, has no "." or ".." segment and no empty one, and
  // cleaning it again changes nothing.
  const std::string clean = kestal::support::CleanRequestPath(req.path);
  Check(!clean.empty() && clean.front() == '/');
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  Check(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  Check(kestal::support::CleanRequestPath(clean) == clean);
  // Form decoding of the raw query never grows it.
  Check(kestal::support::Unescape(req.raw_query, true).size() <= req.raw_query.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ServerRequest req;
  while (true) {
    const auto parsed = kestal::support::ParseRequest(rest, req);
    if (parsed.status == ParseResult::Status::kBad) {
      Check(parsed.error_status >= 400 && parsed.error_status < 600);
    }
    if (parsed.status != ParseResult::Status::kComplete) {
      break;
    }
    // A complete request uses some of the data and never more than there is.
    Check(parsed.consumed != 0 && parsed.consumed <= rest.size() &&
          req.body.size() <= kestal::support::kMaxRequestBodyBytes);
    Check(!req.target.empty() && (req.target.front() == '/' || req.target == "*"));
    Inspect(req);
    rest.remove_prefix(parsed.consumed);
  }
  return 0;
}
