// libFuzzer target: the browser's redirect to the login's loopback server. The input is
// the request target (path and query). Only a callback with the expected state and a code
// signs in; error text from the query never escapes the error page's markup. Any input
// also travels as a form-encoded code and must come back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "identity/browser_flow.h"
#include "support/http.h"
#include "support/request_parser.h"

namespace {

namespace auth = kestal::identity::auth;
using kestal::fuzz::Require;
using kestal::support::ParseResult;

constexpr std::string_view kState = "fuzzState_0123456789ab";

size_t CountTags(std::string_view html) {
  size_t n = 0;
  for (const char c : html) {
    n += c == '<' ? 1 : 0;
  }
  return n;
}

// Answers the GET of `target`; false when the parser refuses the request line.
bool Answer(std::string_view target, auth::CallbackReply& reply,
            kestal::support::ServerRequest& req) {
  const std::string raw = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (kestal::support::ParseRequest(raw, req).status != ParseResult::Status::kComplete) {
    return false;
  }
  reply = auth::AnswerCallback(req, kState);
  return true;
}

void CheckReply(std::string_view target) {
  kestal::support::ServerRequest req;
  auth::CallbackReply reply;
  if (!Answer(target, reply, req)) {
    return;
  }
  if (req.path != "/callback") {
    Require(reply.status == 404 && !reply.outcome, "other paths are not found", target);
    return;
  }
  Require(reply.status == 200 && reply.outcome.has_value(), "the callback always decides", target);
  const auto& outcome = *reply.outcome;
  if (outcome) {
    Require(req.Query("error").empty() && req.Query("state") == kState && !outcome->empty() &&
                *outcome == req.Query("code"),
            "only a clean callback with the state and a code signs in", target);
    Require(reply.body == auth::SuccessPage(), "a sign-in shows the success page", target);
    return;
  }
  const std::string what = outcome.error().what();
  Require(std::none_of(what.begin(), what.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
          "query text reaches the terminal without control characters", target);
  static const size_t kErrorPageTags = CountTags(auth::ErrorPage("x"));
  Require(CountTags(reply.body) == kErrorPageTags, "query text adds no markup to the error page",
          reply.body);
}

void CheckCodeRoundTrip(std::string_view value) {
  if (value.empty()) {
    return;
  }
  const std::string target =
      "/callback?state=" + std::string(kState) + "&code=" + kestal::support::QueryEscape(value);
  kestal::support::ServerRequest req;
  auth::CallbackReply reply;
  Require(Answer(target, reply, req), "an escaped code makes a valid request", target);
  Require(reply.outcome && reply.outcome->has_value() && **reply.outcome == value,
          "a form-encoded code arrives unchanged", target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = kestal::fuzz::AsText(data, size);
  CheckReply(in);
  CheckCodeRoundTrip(in);
  return 0;
}
