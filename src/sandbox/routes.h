// Requests, responses and the method-and-path table a sandbox service answers with. Kept
// free of the HTTP library so that handlers can be called directly in tests.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::sandbox {

struct Request {
  std::string method;
  std::string path;                                   // without the query, percent-decoded
  std::multimap<std::string, std::string> query;      // decoded query parameters
  std::multimap<std::string, std::string> headers;    // names lower-cased
  std::string body;                                   // empty for multipart/form-data
  std::multimap<std::string, std::string> multipart;  // multipart/form-data: name -> content
  std::map<std::string, std::string> params;          // "{name}" segments of the matched route

  /// First value, or "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] std::string Query(std::string_view name) const;
  [[nodiscard]] std::string Param(std::string_view name) const;
  /// The token of "Authorization: Bearer <token>", or "".
  [[nodiscard]] std::string Bearer() const;
  /// The body as application/x-www-form-urlencoded fields.
  [[nodiscard]] std::multimap<std::string, std::string> Form() const;
  /// The body as a JSON value; nullopt when it does not parse.
  [[nodiscard]] std::optional<nlohmann::json> Json() const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response Json(int status, const nlohmann::json& doc);
  static Response Json(int status, const nlohmann::ordered_json& doc);
  /// {"error": message} plus "code" when one is given: the platform's error shape, whose
  /// "error" text the CLI shows.
  static Response Error(int status, std::string_view message, std::string_view code = "");
  static Response Html(int status, std::string body);
  static Response Redirect(std::string location);
  static Response Bytes(std::string body, std::string content_type);
  static Response NoContent();
};

using Handler = std::function<Response(const Request&)>;

/// Routes by method and path pattern. A pattern segment "{name}" matches any one
/// non-empty segment and lands in Request::params; a last segment "{name...}" matches the
/// rest of the path (one or more segments, joined by "/").
class Routes {
 public:
  void Add(std::string method, std::string pattern, Handler handler);
  /// The answer of the first matching route; 404 (or 405 when only the method differs).
  [[nodiscard]] Response Dispatch(Request request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

/// Decodes "%41+b" style form text ('+' is a space).
std::string FormDecode(std::string_view text);
/// Parses "a=1&b=2" into decoded pairs.
std::multimap<std::string, std::string> ParseForm(std::string_view text);

}  // namespace kestal::sandbox
