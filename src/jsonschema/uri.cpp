// JSON Pointer tokens and URI reference resolution (RFC 3986 section 5, enough for $id
// and $ref).
#include "jsonschema/uri.h"

#include <cctype>
#include <vector>

namespace kestal::jsonschema::detail {
namespace {

// Returns 0 to 15 for either letter case, so 'b' and 'B' both give 11, and -1 for a character that
// is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The pieces of a URI without its fragment, which ResolveUri cuts off first and puts back at the
// end.
struct UriParts {
  std::string scheme;  // without ':'
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::string query;  // with '?'
};

// The ':' must come before any character a scheme cannot hold: "a/b:c" has no scheme because the
// '/' ends the scan.
bool HasScheme(std::string_view s) {
  // The cast matters: std::isalpha is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (char c : s) {
    if (c == ':') {
      return true;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

UriParts SplitUri(std::string_view s) {
  UriParts p;
  if (HasScheme(s)) {
    const size_t colon = s.find(':');
    p.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?");
    p.has_authority = true;
    p.authority = std::string(s.substr(0, end));
    // With no '/' or '?' left, the authority is the whole rest; npos itself must not reach
    // remove_prefix.
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) {
    p.query = std::string(s.substr(q));
  }
  return p;
}

// Works segment by segment with out as a stack: "/a/b/../c" pushes a and b, drops b, pushes c and
// gives "/a/c".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  size_t start = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The bound is inclusive so that a path ending in '/' yields a last empty segment: "/a/" gives
  // "a" and "", which join back to "/a/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view seg = path.substr(start, end - start);
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" becomes "/a".
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      result += '/';
    }
    result += out[i];
  }
  // A final "." or ".." names a directory: "/a/b/.." becomes "/a/", not "/a".
  if (trailing_slash && !result.ends_with('/')) {
    result += '/';
  }
  return result;
}

std::string JoinUri(const UriParts& p) {
  std::string out;
  if (!p.scheme.empty()) {
    out += p.scheme + ":";
  }
  if (p.has_authority) {
    out += "//" + p.authority;
  }
  return out + p.path + p.query;
}

}  // namespace

std::string EscapeToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Decodes in one pass, so "~01" becomes "~1" and not "/". A '~' not followed by 0 or 1 is kept as
// it is.
std::string UnescapeToken(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// A '%' without two hex digits after it is copied unchanged. "%7E" gives 7 * 16 + 14 = 126, which
// is '~'; multi-byte characters come out one byte per escape.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ResolveUri(std::string_view base, std::string_view ref) {
  std::string fragment;
  // The fragment keeps its '#' and is appended unchanged on each return path.
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) {
    fragment = std::string(ref.substr(hash));
    ref = ref.substr(0, hash);
  }
  base = base.substr(0, base.find('#'));
  // A fragment-only reference stays in the base document, query included: "#/a" against
  // "test.json" gives "test.json#/a".
  if (ref.empty()) {
    return std::string(base) + fragment;
  }
  if (HasScheme(ref)) {
    UriParts r = SplitUri(ref);
    r.path = RemoveDotSegments(r.path);
    return JoinUri(r) + fragment;
  }
  UriParts b = SplitUri(base);
  UriParts r = SplitUri(ref);
  UriParts t;
  t.scheme = b.scheme;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
  } else {
    t.has_authority = b.has_authority;
    t.authority = b.authority;
    // An empty path here means the reference is only a query, so the base path stays whole, last
    // segment included.
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query.empty() ? b.query : r.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = RemoveDotSegments(r.path);
      } else {
        std::string merged;
        if (b.has_authority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          const size_t slash = b.path.rfind('/');
          // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c", and
          // "test.json" with "c" gives just "c".
          merged = (slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.query = r.query;
    }
  }
  return JoinUri(t) + fragment;
}

}  // namespace kestal::jsonschema::detail
