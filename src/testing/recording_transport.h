// An HTTP transport that records every request and answers 200 with a fixed body, for
// checking what a client sends (timeouts, limits, proxy use) without a server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/http.h"

namespace kestal::testing {

class RecordingTransport final : public support::HttpTransport {
 public:
  explicit RecordingTransport(std::string body) : body_(std::move(body)) {}

  Expected<support::HttpResponse> Send(const support::HttpRequest& request) override {
    requests.push_back(request);
    support::HttpResponse response;
    response.status = 200;
    response.body = body_;
    return response;
  }

  std::vector<support::HttpRequest> requests;

 private:
  std::string body_;
};

}  // namespace kestal::testing
