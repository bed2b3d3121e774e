// Parsing of HTTP/1.x requests from a connection's buffer, kept apart from the sockets so
// that it can be fuzzed. Strict where laxness lets two parsers disagree about where a
// request ends (request smuggling): no folded or spaced header names, one Content-Length
// of digits only, no Transfer-Encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/http.h"

namespace kestal::support {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path plus "?query"
  std::string path;    // percent-decoded path
  std::string raw_query;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  Headers headers;
  std::string body;
  std::string remote_addr;

  /// First value of a query parameter (form-decoded), or "" when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  /// First header with the name (case-insensitive), or "".
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  /// Whether the client lets the connection stay open after this request.
  [[nodiscard]] bool WantsKeepAlive() const;
};

struct ParseResult {
  enum class Status { kIncomplete, kComplete, kBad };
  Status status = Status::kIncomplete;
  size_t consumed = 0;   // bytes of the buffer the request used (kComplete)
  int error_status = 0;  // the status to answer a bad request with (kBad)
};

inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
inline constexpr size_t kMaxRequestBodyBytes = 1024 * 1024;

/// Parses the first request in `data` into `req` (remote_addr is left alone). Bytes
/// past the request stay unread: they are the next pipelined request.
ParseResult ParseRequest(std::string_view data, ServerRequest& req);

/// A rooted path with "." and ".." resolved and empty segments dropped, so that
/// nothing above the root can be named.
std::string CleanRequestPath(std::string_view path);

/// Whether a Host header names this machine's loopback server on `port`: localhost,
/// 127.0.0.1 or [::1] with the port. Any other name may be a rebound DNS name, by
/// which a web page would read what the server answers.
bool IsLoopbackHost(std::string_view host, int port);

/// Percent-decodes `s`; with `plus_is_space`, "+" becomes " " (form encoding).
std::string Unescape(std::string_view s, bool plus_is_space);

/// ASCII case-insensitive equality, without allocating.
bool EqualsFold(std::string_view a, std::string_view b);

}  // namespace kestal::support
