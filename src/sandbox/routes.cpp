/*
 * Finds the handler for a request and gives handlers the means to read requests and build answers.
 * Patterns and paths are cut into segments the same way and compared one by one in the order the
 * routes were added, and the first route that fits in path and method answers. Values captured
 * from the path travel to the handler in the request's params. The form functions decode
 * urlencoded text for handlers that read a body as fields.
 */
#include "sandbox/routes.h"

#include "support/json.h"
#include "support/strings.h"

namespace kestal::sandbox {
namespace {

std::string First(const std::multimap<std::string, std::string>& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() ? "" : it->second;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (auto& s : support::Split(path, "/")) {
    // Dropping empty segments makes "/a//b/" and "/a/b" the same path, for patterns as well as
    // requests.
    if (!s.empty()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool Match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::map<std::string, std::string>& params) {
  const bool rest = !pattern.empty() && pattern.back().ends_with("...}");
  // A final "{name...}" must take at least one segment, so the path may be longer than the pattern
  // but not shorter.
  if (rest ? path.size() < pattern.size() : pattern.size() != path.size()) {
    return false;
  }
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (rest && i + 1 == pattern.size()) {
      std::vector<std::string> tail(path.begin() + static_cast<std::ptrdiff_t>(i), path.end());
      // The 5 characters removed are the opening brace and "...}": "{path...}" has 9 characters
      // and leaves the 4 of "path".
      found[p.substr(1, p.size() - 5)] = support::Join(tail, "/");
    } else if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      found[p.substr(1, p.size() - 2)] = path[i];
    } else if (p != path[i]) {
      return false;
    }
  }
  // Captures are handed over only on a full match, so a failed attempt leaves the caller's map
  // untouched.
  params = std::move(found);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  return First(headers, support::ToLower(name));
}
std::string Request::Query(std::string_view name) const { return First(query, name); }
std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

std::string Request::Bearer() const {
  const std::string auth = Header("authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched exactly, including case and the one space. A missing header, another
  // scheme and an empty token all give "".
  return support::StartsWith(auth, kPrefix) ? auth.substr(kPrefix.size()) : "";
}

std::multimap<std::string, std::string> Request::Form() const { return ParseForm(body); }

std::optional<nlohmann::json> Request::Json() const {
  // The sandbox is reachable by any local process: keep nesting bounded.
  auto doc = support::ParseJsonLimited(body, 64);
  if (!doc) {
    return std::nullopt;
  }
  return *doc;
}

Response Response::Json(int status, const nlohmann::json& doc) {
  return {status, support::WriteJson(doc, support::JsonIndent::kCompact), "application/json", {}};
}

Response Response::Json(int status, const nlohmann::ordered_json& doc) {
  return {status, support::WriteJson(doc, support::JsonIndent::kCompact), "application/json", {}};
}

Response Response::Error(int status, std::string_view message, std::string_view code) {
  nlohmann::ordered_json doc;
  doc["error"] = message;
  if (!code.empty()) {
    doc["code"] = code;
  }
  // The ordered document selects the overload that keeps insertion order, so "error" is written
  // before "code".
  return Json(status, doc);
}

Response Response::Html(int status, std::string body) {
  return {status, std::move(body), "text/html; charset=utf-8", {}};
}

Response Response::Redirect(std::string location) {
  return {302, "", "", {{"Location", std::move(location)}}};
}

Response Response::Bytes(std::string body, std::string content_type) {
  return {200, std::move(body), std::move(content_type), {}};
}

Response Response::NoContent() { return {204, "", "", {}}; }

void Routes::Add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), Segments(pattern), std::move(handler)});
}

// Since the first match wins, a route with a fixed segment must be added before a pattern that
// would capture the same path. The request is taken by value so that params can be filled in
// without changing the caller's copy.
Response Routes::Dispatch(Request request) const {
  const std::vector<std::string> path = Segments(request.path);
  bool path_known = false;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!Match(route.segments, path, params)) {
      continue;
    }
    if (route.method != request.method) {
      // The search goes on, because a later route may have the same path with the right method.
      // Only when none does is the answer 405.
      path_known = true;
      continue;
    }
    request.params = std::move(params);
    return route.handler(request);
  }
  return path_known ? Response::Error(405, "method not allowed")
                    : Response::Error(404, "not found");
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A "%" without two hex digits after it, as in
      // "50%" or "%zz", is copied unchanged.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseForm(std::string_view text) {
  std::multimap<std::string, std::string> out;
  for (const std::string& pair : support::Split(text, "&")) {
    if (pair.empty()) {
      continue;
    }
    // The text is split before it is decoded, so an encoded "&" or "=" stays part of its value.
    // Only the first "=" separates: "a=b=c" gives "a" the value "b=c".
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace(FormDecode(pair), "");
    } else {
      out.emplace(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace kestal::sandbox
