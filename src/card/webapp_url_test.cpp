// The web-app URL rule.
#include "card/webapp_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestal::card {
namespace {

// Runs ValidateWebAppURL over a table of URLs and compares the complete error text, so rewording a
// message in the validator means changing its row here as well. A row with an empty error expects
// acceptance.
struct Case {
  const char* url;
  const char* error;  // "" = valid
};

TEST(ValidateWebAppURL, Table) {
  const Case cases[] = {
      {"https://app.example.com", ""},
      {"https://app.example.com/path?q=1#x", ""},
      {"http://127.0.0.1:8080/app", ""},
      {"http://[::1]:3000", ""},
      {"http://localhost", ""},
      {"https://example.com:65535", ""},
      {"https://example.com/a%2Fb", ""},
      {"", "url is empty"},
      {"https://example.com/%zz",
       "url \"https://example.com/%zz\" contains invalid percent-encoding at offset 20"},
      {"https://example.com/%2",
       "url \"https://example.com/%2\" contains invalid percent-encoding at offset 20"},
      {"https://example.com/%",
       "url \"https://example.com/%\" contains invalid percent-encoding at offset 20"},
      {"https://example.com:0",
       "url \"https://example.com:0\" has invalid port \"0\" (must be 1-65535)"},
      {"https://example.com:65536",
       "url \"https://example.com:65536\" has invalid port \"65536\" (must be 1-65535)"},
      {"https://example.com:11222222222222222222222",
       "url \"https://example.com:11222222222222222222222\" has invalid port "
       "\"11222222222222222222222\" (must be 1-65535)"},
      {"example.com/path", "url \"example.com/path\" has no host"},
      {"ftp://example.com",
       "url \"ftp://example.com\": scheme \"ftp\" is not allowed; must be https or http (loopback "
       "only)"},
      {"http://example.com",
       "url \"http://example.com\": http:// is only allowed for loopback hosts (localhost, "
       "127.0.0.1, [::1])"},
      {"http://LOCALHOST:80",
       "url \"http://LOCALHOST:80\": http:// is only allowed for loopback hosts (localhost, "
       "127.0.0.1, [::1])"},
      {"https://exa mple.com",
       "url \"https://exa mple.com\" is not a valid URL: parse \"https://exa mple.com\": invalid "
       "character \" \" in host name"},
      {"https://example.com:abc",
       "url \"https://example.com:abc\" is not a valid URL: parse \"https://example.com:abc\": "
       "invalid port \":abc\" after host"},
      {"HTTPS://Example.com", ""},
      // Only a whole bracketed literal is the loopback address.
      {"http://[::1]x]:8080/",
       "url \"http://[::1]x]:8080/\": http:// is only allowed for loopback hosts (localhost, "
       "127.0.0.1, [::1])"},
  };
  for (const auto& c : cases) {
    // Adds the URL to any failure reported in this iteration, since all rows share the same
    // assertion lines.
    SCOPED_TRACE(c.url);
    auto r = ValidateWebAppURL(c.url);
    // The conversion to std::string compares contents; comparing the char pointer with a literal
    // would compare addresses. The streamed message is evaluated only if the expectation fails, so
    // error() is not called on a success.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().what();
    } else {
      // ASSERT leaves the test at once, because the lines below read error(), which needs a failed
      // result. Rows after this one are then not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), c.error);
      // Catches a new row whose expected text itself breaks the prefix that callers rely on.
      EXPECT_TRUE(r.error().what().starts_with("url"));
    }
  }
}

}  // namespace
}  // namespace kestal::card
