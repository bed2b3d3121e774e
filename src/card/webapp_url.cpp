// Web-app URL rule: what the card schema's pattern cannot express.
#include "card/webapp_url.h"

#include <cctype>

#include "support/strings.h"
#include "support/url.h"

namespace kestal::card {

using support::Quote;

// Judges a web-app URL in stages and returns the first failure: empty text, percent escapes,
// parsing, host, port range, then scheme. Escapes are checked on the raw text before parsing, so
// the reported offset counts bytes from the start of the caller's string.
Expected<void> checkPercentEncoding(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      continue;
    }
    // The bound comes first so that neither digit is read past the end. In a 22-byte URL ending in
    // "%2", i is 20 and i + 2 is 22, so the test fails early. The casts matter because isxdigit is
    // undefined for negative char values.
    const bool ok = i + 2 < url.size() &&
                    std::isxdigit(static_cast<unsigned char>(url[i + 1])) != 0 &&
                    std::isxdigit(static_cast<unsigned char>(url[i + 2])) != 0;
    if (!ok) {
      return Fail("url " + Quote(url) + " contains invalid percent-encoding at offset " +
                  std::to_string(i));
    }
    i += 2;
  }
  return {};
}

Expected<void> ValidateWebAppURL(std::string_view url) {
  if (url.empty()) {
    return Fail("url is empty");
  }
  KESTAL_TRY(checkPercentEncoding(url), "");
  auto parsed = support::ParseUrl(url);
  if (!parsed) {
    return Fail(parsed.error().WrapAs("url " + Quote(url) +
                                      " is not a valid URL: " + parsed.error().what()));
  }
  const std::string host = parsed->Hostname();
  if (host.empty()) {
    return Fail("url " + Quote(url) + " has no host");
  }
  const std::string port = parsed->Port();
  if (!port.empty()) {
    // At most five digits are read, so a very long port cannot overflow the sum.
    long value = 0;
    // The length test admits "65536", which the range test below then rejects; "0" falls to the
    // lower bound. The subtraction relies on ParseUrl having refused ports that are not digits.
    bool ok = port.size() <= 5;
    for (size_t i = 0; ok && i < port.size(); ++i) {
      value = value * 10 + (port[i] - '0');
    }
    ok = ok && value >= 1 && value <= 65535;
    if (!ok) {
      return Fail("url " + Quote(url) + " has invalid port " + Quote(port) + " (must be 1-65535)");
    }
  }
  if (parsed->scheme == "https") {
    return {};
  }
  if (parsed->scheme == "http") {
    // The match is exact and case-sensitive, so "LOCALHOST" is refused. The IPv6 form is compared
    // without its brackets.
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
      return {};
    }
    return Fail("url " + Quote(url) +
                ": http:// is only allowed for loopback hosts (localhost, 127.0.0.1, [::1])");
  }
  return Fail("url " + Quote(url) + ": scheme " + Quote(parsed->scheme) +
              " is not allowed; must be https or http (loopback only)");
}

}  // namespace kestal::card
