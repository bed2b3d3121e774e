// Outgoing HTTP: one transport interface; the real one is libcurl, loaded on first use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cancel.h"
#include "support/error.h"

namespace kestal::support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{0};          // whole transfer; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // TCP + TLS connect; 0 = library default
  std::chrono::milliseconds header_timeout{0};   // until response headers; 0 = none
  bool http1_only = false;
  bool proxy_from_env = true;  // honour http_proxy/https_proxy/no_proxy
  bool follow_redirects = true;
  size_t max_body_bytes = 0;  // 0 = unlimited
  const CancelToken* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found" style, as Go's Response.Status
  Headers headers;          // names as received
  std::string body;

  /// First header with the name (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Performs the request. Transport failures (refused, DNS, timeout, TLS) are errors
  /// of the form `Get "<url>": <reason>`; any HTTP status is a response. A tripped
  /// cancel token ends the transfer with an ErrorKind::kCanceled error.
  [[nodiscard]] virtual Expected<HttpResponse> Send(const HttpRequest& request) = 0;
};

/// The libcurl transport.
class CurlTransport final : public HttpTransport {
 public:
  [[nodiscard]] Expected<HttpResponse> Send(const HttpRequest& request) override;
};

/// Percent-encodes a query component as application/x-www-form-urlencoded.
std::string QueryEscape(std::string_view s);
/// Percent-encodes a path segment.
std::string PathEscape(std::string_view s);
/// "a=1&b=2" with keys in the given order, each side query-escaped.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);
/// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace kestal::support
