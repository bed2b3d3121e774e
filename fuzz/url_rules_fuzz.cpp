// libFuzzer target: URL parsing and the URL rules built on it (web-app URLs, a plugin's
// deployed URL, the published agent's address). Each answer is checked against the
// parse it rests on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card/webapp_url.h"
#include "deploy/plugin.h"
#include "harness.h"
#include "publish/banner.h"
#include "support/url.h"

namespace {

using kestal::fuzz::Require;

// The cast matters: fuzz bytes of 0x80 and up can be negative as char, which isxdigit does not
// accept.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Written apart from checkPercentEncoding, so that the two can disagree.
bool PercentEscapesWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length test comes first to keep both reads in range. For "a%4", i is 1 and only two
      // characters remain, so the escape is cut short and refused.
      if (s.size() - i < 3 || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

bool HasControlChar(std::string_view s) {
  for (const char c : s) {
    // Without the cast, bytes of 0x80 and up could be negative and count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return true;
    }
  }
  return false;
}

// Empty text counts as digits. CheckParse needs that for a URL without a port, and the host split
// below needs it for a bare trailing colon.
bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

void CheckParse(std::string_view text) {
  const auto url = kestal::support::ParseUrl(text);
  if (!url) {
    Require(url.error().what().starts_with("parse "), "parse errors start with \"parse\"", text);
    return;
  }
  Require(AllDigits(url->Port()), "Port is digits only", text);
  for (const char c : url->scheme) {
    Require(std::isupper(static_cast<unsigned char>(c)) == 0, "the scheme is lower-cased", text);
  }
}

void CheckWebAppRule(std::string_view text) {
  const auto verdict = kestal::card::ValidateWebAppURL(text);
  const auto plugin = kestal::deploy::validatePluginDeployedURL(text);
  // Both rules must agree before the verdict is used, because the refusal branch reads the error
  // of each.
  Require(verdict.has_value() == plugin.has_value(), "a plugin's URL follows the web-app rule",
          text);
  // Checked ahead of the verdict, so that URLs refused for other reasons are compared as well.
  Require(kestal::card::checkPercentEncoding(text).has_value() == PercentEscapesWellFormed(text),
          "checkPercentEncoding accepts exactly the well-formed escapes", text);
  if (!verdict) {
    Require(verdict.error().what().starts_with("url"), "web-app URL errors start with \"url\"",
            verdict.error().what());
    Require(plugin.error().what().starts_with("stdout url"),
            "plugin URL errors start with \"stdout url\"", plugin.error().what());
    return;
  }
  const auto url = kestal::support::ParseUrl(text);
  Require(url.has_value(), "an accepted web-app URL parses", text);
  Require(PercentEscapesWellFormed(text), "an accepted web-app URL has well-formed escapes", text);
  const std::string host = url->Hostname();
  Require(!host.empty(), "an accepted web-app URL has a host", text);
  // Judged on the host as written, not on the parser's split of it.
  std::string_view written = url->host;
  // Only a last colon followed by digits is cut. "[::1]:80" becomes "[::1]", while "[::1]" stays
  // whole because "1]" is not all digits.
  if (const size_t colon = written.rfind(':');
      colon != std::string_view::npos && AllDigits(written.substr(colon + 1))) {
    written = written.substr(0, colon);
  }
  const bool loopback = written == "localhost" || written == "127.0.0.1" || written == "[::1]";
  Require(url->scheme == "https" || (url->scheme == "http" && loopback),
          "http is accepted for loopback hosts only", text);
  const std::string port = url->Port();
  // The length test guards std::stol, which throws on a number too large for a long. CheckParse
  // has already required digits only for the same text.
  Require(port.empty() || (port.size() <= 5 && std::stol(port) >= 1 && std::stol(port) <= 65535),
          "an accepted port is 1-65535", text);
}

// An empty result is a refusal and ends the check. Anything else must stand on its own as a link,
// whatever the input looked like.
void CheckSafeLink(std::string_view text) {
  const std::string safe = kestal::publish::safeHTTPURL(text);
  if (safe.empty()) {
    return;
  }
  Require(safe.starts_with("http://") || safe.starts_with("https://"), "a safe link is http(s)",
          safe);
  Require(!HasControlChar(safe), "a safe link has no control characters", safe);
  const auto url = kestal::support::ParseUrl(safe);
  Require(url.has_value() && !url->host.empty(), "a safe link parses with a host", safe);
  // The published-address check in responses_fuzz.cpp depends on this: it recognises a filtered
  // link by its not changing when filtered again.
  Require(kestal::publish::safeHTTPURL(safe) == safe, "safeHTTPURL is idempotent", safe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kestal::fuzz::AsText(data, size);
  // Runs first because the port check in CheckWebAppRule relies on the digits-only rule
  // established here.
  CheckParse(text);
  CheckWebAppRule(text);
  CheckSafeLink(text);
  return 0;
}
