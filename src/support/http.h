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
  /// Longest wait for the next byte in either direction; 0 = the transport's default.
  std::chrono::milliseconds idle_timeout{0};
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

/// Detail of a transport error (Error::Find<TransportFailure>()): how far it got.
struct TransportFailure {
  bool reached_server = true;  // false: refused or unresolvable, nothing was sent
  bool permanent = false;      // another try cannot help (an answer over the size limit)
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Performs the request. Transport failures (refused, DNS, timeout, TLS) are errors
  /// of the form `Get "<url>": <reason>`; any HTTP status is a response. A tripped
  /// cancel token ends the transfer with an ErrorKind::kCanceled error.
  [[nodiscard]] virtual Expected<HttpResponse> Send(const HttpRequest& request) = 0;
};

/// How long a transfer may go without moving a byte before it is given up, unless the
/// request sets its own. A server that accepts and then says nothing fails within this.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};

/// The libcurl transport.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout)
      : idle_timeout_(idle_timeout) {}
  [[nodiscard]] Expected<HttpResponse> Send(const HttpRequest& request) override;

 private:
  std::chrono::milliseconds idle_timeout_;
};

/// The idle limit a user sets in seconds ("30", "2.5"); nullopt when the text is not a
/// positive number.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseIdleTimeout(std::string_view seconds);

/// Percent-encodes a query component as application/x-www-form-urlencoded.
std::string QueryEscape(std::string_view s);
/// Percent-encodes a path segment.
std::string PathEscape(std::string_view s);
/// "a=1&b=2" with keys in the given order, each side query-escaped.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);
/// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace kestal::support
