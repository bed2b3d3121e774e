// HTTP/1.x request parsing.
#include "support/request_parser.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "support/strings.h"

namespace kestal::support {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token characters of method and header names.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ParseResult Bad(int status) { return {ParseResult::Status::kBad, 0, status}; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/<digit>.<digit>" that is neither 1.0 nor 1.1: a client we cannot speak to.
bool IsOtherHttpVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && IsDigit(v[5]) && v[6] == '.' && IsDigit(v[7]);
}

// Checks the request line and fills method, target, path and query; 0 when it is
// acceptable, else the status to refuse it with.
int ParseRequestLine(std::string_view line, ServerRequest& req) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;  // also HTTP/0.9's two-word line
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) {
    return 400;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return IsOtherHttpVersion(version) ? 505 : 400;
  }
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return 400;
  }
  // Only origin-form ("/path?query") and "*": an absolute URI would name a host
  // other than the one the Host header was checked for.
  if (target.front() != '/' && !(target == "*" && method == "OPTIONS")) {
    return 400;
  }
  req.method.assign(method);
  req.target.assign(target);
  req.version.assign(version);
  const size_t q = target.find('?');
  req.path = Unescape(target.substr(0, q), false);
  req.raw_query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  return 0;
}

// A line feed without its carriage return: some parsers end a line there, we do not.
bool HasBareLf(std::string_view s) {
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
           const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
           return lx == ly;
         });
}

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& pair : Split(raw_query, "&")) {
    const size_t eq = pair.find('=');
    if (Unescape(std::string_view(pair).substr(0, eq), true) == name) {
      return eq == std::string::npos ? "" : Unescape(std::string_view(pair).substr(eq + 1), true);
    }
  }
  return "";
}

std::string_view ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) {
      return v;
    }
  }
  return {};
}

bool ServerRequest::WantsKeepAlive() const {
  // Connection is a comma-separated list of options.
  bool close = false;
  bool keep_alive = false;
  for (const auto& [k, v] : headers) {
    if (!EqualsFold(k, "Connection")) {
      continue;
    }
    for (const auto& option : Split(v, ",")) {
      close = close || EqualsFold(TrimOws(option), "close");
      keep_alive = keep_alive || EqualsFold(TrimOws(option), "keep-alive");
    }
  }
  return !close && (version == "HTTP/1.1" || keep_alive);
}

std::string CleanRequestPath(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& part : Split(path, "/")) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  return "/" + Join(parts, "/");
}

bool IsLoopbackHost(std::string_view host, int port) {
  const std::string with_port = ":" + std::to_string(port);
  for (const std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() >= name.size() && EqualsFold(host.substr(0, name.size()), name)) {
      const std::string_view rest = host.substr(name.size());
      // A browser leaves out the port only when it is the scheme's default.
      if (rest == with_port || (rest.empty() && port == 80)) {
        return true;
      }
    }
  }
  return false;
}

ParseResult ParseRequest(std::string_view data, ServerRequest& req) {
  // Empty lines before a request line are tolerated, as between pipelined requests.
  size_t start = 0;
  while (data.substr(start).starts_with("\r\n")) {
    start += 2;
  }
  const size_t head_end = data.find("\r\n\r\n", start);
  const std::string_view head =
      data.substr(start, head_end == std::string_view::npos ? head_end : head_end - start);
  if (head.size() > kMaxRequestHeadBytes) {
    return Bad(431);
  }
  if (HasBareLf(head)) {
    return Bad(400);
  }
  // A request line is judged as soon as it is whole: an HTTP/0.9 or HTTP/2 client
  // gets its refusal without waiting for a head that never comes.
  size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos && head_end != std::string_view::npos) {
    line_end = head.size();
  }
  if (line_end != std::string_view::npos) {
    if (const int status = ParseRequestLine(head.substr(0, line_end), req); status != 0) {
      return Bad(status);
    }
  } else if (!head.empty() && head.front() != '\r' &&
             !IsToken(head.substr(0, std::min(head.find(' '), head.size())))) {
    return Bad(400);  // not a method: a TLS handshake or other bytes that are not HTTP
  }
  if (head_end == std::string_view::npos) {
    return {};
  }
  line_end = line_end == head.size() ? std::string_view::npos : line_end;
  req.headers.clear();
  std::optional<size_t> length;
  while (line_end != std::string_view::npos) {
    const size_t line_start = line_end + 2;
    line_end = head.find("\r\n", line_start);
    const std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Bad(400);  // also folded lines and spaces before the colon
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (value.find_first_of("\r\n") != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
      return Bad(400);
    }
    if (EqualsFold(name, "Transfer-Encoding")) {
      return Bad(501);
    }
    if (EqualsFold(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), IsDigit)) {
        return Bad(400);
      }
      if (value.size() > 9) {
        return Bad(413);  // far past the body limit, and past what size_t may hold
      }
      const size_t n = std::stoul(std::string(value));
      if (length && *length != n) {
        return Bad(400);
      }
      length = n;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  const size_t body_length = length.value_or(0);
  if (body_length > kMaxRequestBodyBytes) {
    return Bad(413);
  }
  const size_t body_start = head_end + 4;
  if (data.size() - body_start < body_length) {
    return {};
  }
  req.body.assign(data.substr(body_start, body_length));
  return {ParseResult::Status::kComplete, body_start + body_length, 0};
}

}  // namespace kestal::support
