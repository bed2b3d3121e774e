// URL parsing that reports problems the way users of Go tools are used to.
#include "support/url.h"

#include <string_view>
#include <utility>

#include "support/strings.h"

namespace kestal::support {
namespace {

// Splits a URL into its parts by cutting one string view from the outside in. After a scan for
// control characters, the fragment goes first, then the scheme and the query, and what remains is
// opaque text, an authority with a path, or a plain path. The host is checked during parsing but
// stored as written, and Hostname and Port split it again on demand. Parts are copied without
// percent-decoding, and errors quote the whole input.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error ParseError(std::string_view text, std::string_view reason) {
  return Error("parse " + Quote(text) + ": " + std::string(reason));
}

// Splits "scheme:rest"; a text that does not start with a scheme has none.
Expected<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw,
                                                               std::string_view whole) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) {
      continue;
    }
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return std::pair<std::string, std::string_view>{"", raw};
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Fail(ParseError(whole, "missing protocol scheme"));
      }
      return std::pair<std::string, std::string_view>{ToLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Takes the port with its leading colon. Empty text and a lone ":" both pass, and the number's
// size is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

bool ValidHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up are accepted, which lets UTF-8 host names through byte by byte.
  if (u >= 0x80 || IsAlpha(c) || IsDigit(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

Expected<void> ParseHost(std::string_view host, std::string_view whole) {
  if (host.starts_with("[")) {
    // Uses the last bracket, as SplitHostPort effectively does, so "[::1]x]:80" leaves ":80" as
    // the port and not "x]:80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Fail(ParseError(whole, "missing ']' in host"));
    }
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Fail(ParseError(whole, "invalid port " + Quote(port) + " after host"));
    }
    return {};
  }
  // Cuts at the last colon, so "h:x" is reported as the invalid port ":x" and not as a bad host
  // character.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Fail(ParseError(whole, "invalid port " + Quote(port) + " after host"));
    }
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (!ValidHostChar(c)) {
      return Fail(
          ParseError(whole, "invalid character " + Quote(std::string(1, c)) + " in host name"));
    }
  }
  return {};
}

// Host and port as Go's url.splitHostPort cuts them: the port after the last ":" when it
// is digits, then the brackets of an IPv6 literal. "[::1]x]" is the host "::1]x", never a
// loopback "::1" with something after it.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  std::string_view port;
  const size_t colon = host.rfind(':');
  // For "[::1]" the last colon is followed by "1]", which is not all digits, so no port is cut.
  // For "[::1]:3000" the port goes first, and the brackets can then be stripped from both ends.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Url::Hostname() const { return std::string(SplitHostPort(host).first); }

std::string Url::Port() const { return std::string(SplitHostPort(host).second); }

Expected<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail(ParseError(text, "net/url: invalid control character in URL"));
    }
  }
  Url url;
  std::string_view rest = text;
  // The fragment is removed before anything else is searched, so a '?' or ':' inside it has no
  // effect: "a#b?c" has the fragment "b?c" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Tests the original text, not rest, so "#x" remains valid with an empty path.
  if (text.empty()) {
    return Fail(ParseError(text, "empty url"));
  }
  KESTAL_TRY_ASSIGN(auto split, SplitScheme(rest, text), "");
  url.scheme = split.first;
  rest = split.second;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      // A scheme without a following slash, as in "mailto:x", has no host or path; "x" is kept
      // whole.
      url.opaque = std::string(rest);
      return url;
    }
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // Such a colon could be mistaken for a scheme separator. "1a:b" is refused, while "./a:b"
    // passes because its slash comes first.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    url.has_authority = true;
    // The last '@' separates the user part, so "a@b@h" yields userinfo "a@b" and host "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    KESTAL_TRY(ParseHost(authority, text), "");
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace kestal::support
