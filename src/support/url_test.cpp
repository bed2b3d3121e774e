// URL parsing: the parts, and host and port split as Go's net/url splits them.
#include "support/url.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

// Feeds whole URLs to the parser and compares the derived host name and port, or the exact error
// text. The tables favour inputs where brackets, colons and ports compete, since there the order
// of cutting decides the answer.
TEST(ParseUrl, HostnameAndPort) {
  struct Case {
    const char* url;
    const char* hostname;
    const char* port;
  };
  // "example.com:/x" has an empty port, which reads the same as none. "[a]b]" has no colon, so
  // just its outer brackets are removed.
  const Case cases[] = {
      {"https://example.com", "example.com", ""},
      {"https://example.com:8443/x", "example.com", "8443"},
      {"https://example.com:/x", "example.com", ""},
      {"http://[::1]:3000", "::1", "3000"},
      {"http://[::1]", "::1", ""},
      {"http://[::1]x]:80", "::1]x", "80"},
      {"http://[a]b]", "a]b", ""},
      {"http://user@host:1", "host", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = ParseUrl(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().what();
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
  }
}

TEST(ParseUrl, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse \"\": empty url"},
      {"http://a\x01", "parse \"http://a\\x01\": net/url: invalid control character in URL"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto url = ParseUrl(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().what(), error);
  }
}

}  // namespace
}  // namespace kestal::support
