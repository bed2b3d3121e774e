// The platform API client used by the registry calls (card lookup, suggestions, publish):
// common headers, JSON bodies, and one structured error for every non-2xx answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/cancel.h"
#include "support/error.h"
#include "support/http.h"

namespace kestal::platform {

/// The error value of any non-2xx response; recovered with `err.Find<APIError>()`.
struct APIError {
  int status_code = 0;
  std::string code;     // machine-readable code from the body, may be empty
  std::string message;  // never empty
  std::shared_ptr<const nlohmann::json> details;  // the body's `details`, null if absent
  std::chrono::seconds retry_after{0};            // from Retry-After on 429, else zero

  /// "HTTP <status> <code>: <message>", or "HTTP <status>: <message>" without a code.
  [[nodiscard]] std::string Error() const;
};

/// Builds the APIError for a non-2xx response (status, headers and body).
APIError APIErrorFromResponse(const support::HttpResponse& response);

/// Query values: keys are sent in sorted order, repeated keys keep their order.
using Query = std::multimap<std::string, std::string>;

/// A DoJSON request body: none (nullptr), or a JSON value encoded compactly with the wire
/// escaping rules (ordered_json keeps a record's field order, json sorts keys).
class JsonBody {
 public:
  JsonBody() = default;
  JsonBody(std::nullptr_t) {}                     // NOLINT(google-explicit-constructor)
  JsonBody(const nlohmann::json& value);          // NOLINT(google-explicit-constructor)
  JsonBody(const nlohmann::ordered_json& value);  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const std::optional<std::string>& encoded() const { return encoded_; }

 private:
  std::optional<std::string> encoded_;
};

class Client {
 public:
  std::string base_url;  // origin with optional path prefix, no trailing "/"
  std::string api_key;   // empty: no Authorization header
  support::HttpTransport* http = nullptr;

  /// GETs base_url + path (+ "?" + sorted form-encoded query when not empty). A 2xx
  /// response is returned with its body for the caller to read; any other status is an
  /// error carrying an APIError; transport errors are returned unchanged.
  [[nodiscard]] Expected<support::HttpResponse> Get(
      std::string_view path, const Query& query,
      const support::CancelToken* cancel = nullptr) const;

  /// Sends method + base_url + path with an optional JSON body; a 2xx response is returned
  /// with its body unread, any other status is an error carrying an APIError.
  [[nodiscard]] Expected<support::HttpResponse> Send(
      std::string_view method, std::string_view path, const JsonBody& body,
      const support::CancelToken* cancel = nullptr) const;

  /// Sends method + base_url + path with an optional JSON body and decodes a 2xx body
  /// into *response when it is given (an empty body then fails with "EOF").
  [[nodiscard]] Expected<void> DoJSON(std::string_view method, std::string_view path,
                                      const JsonBody& body, nlohmann::json* response,
                                      const support::CancelToken* cancel = nullptr) const;

 private:
  [[nodiscard]] Expected<support::HttpResponse> send(support::HttpRequest request,
                                                     const support::CancelToken* cancel) const;
};

/// A client for base_url (every trailing "/" removed) with the key, sending through http.
Client NewClient(support::HttpTransport& http, std::string_view base_url, std::string_view api_key);

}  // namespace kestal::platform
