// Request parsing: complete, partial and pipelined requests, and the malformed ones
// that must be refused rather than guessed at.
#include "support/request_parser.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

using Status = ParseResult::Status;

// Both requests sit in one buffer and are parsed into the same ServerRequest, so the second half
// also shows that a parse replaces what the previous one stored.
TEST(ParseRequest, CompletePartialAndPipelined) {
  const std::string two =
      "GET /a%20b?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nX-Long:  v v \r\n\r\n"
      "POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcGET";
  ServerRequest req;
  const ParseResult first = ParseRequest(two, req);
  ASSERT_EQ(first.status, Status::kComplete);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a%20b?x=1&y=%2F");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.Query("y"), "/");
  // The lookup ignores case, and the value loses its outer blanks while the one between the two
  // words stays.
  EXPECT_EQ(req.Header("x-long"), "v v");
  EXPECT_EQ(req.body, "");

  // `consumed` is the offset of the next request. `rest` is a view into `two`, so it is valid only
  // while that string lives.
  const std::string_view rest = std::string_view(two).substr(first.consumed);
  const ParseResult second = ParseRequest(rest, req);
  ASSERT_EQ(second.status, Status::kComplete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.version, "HTTP/1.0");
  // Content-Length 3 takes "abc" out of "abcGET".
  EXPECT_EQ(req.body, "abc");
  EXPECT_EQ(req.headers.size(), 1u) << "headers of the earlier request are gone";
  EXPECT_EQ(rest.substr(second.consumed), "GET") << "the next request's bytes stay unread";

  // Every proper prefix of a request is incomplete, never bad.
  const std::string one = "PUT /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
  // n runs from the empty buffer to one byte short of the whole, where the head is complete but
  // the body has "o" of its two bytes. A caller can therefore keep appending bytes and parse
  // again.
  for (size_t n = 0; n < one.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ParseRequest(std::string_view(one).substr(0, n), req).status, Status::kIncomplete);
  }
  // The skipped CRLF counts as consumed, so dropping `consumed` bytes from the buffer removes the
  // blank line along with the request.
  EXPECT_EQ(ParseRequest("\r\n" + one, req).consumed, one.size() + 2) << "blank line skipped";
}

// The expected status separates malformed text (400) from an unsupported transfer encoding (501),
// an unknown version (505) and the two size limits (413 and 431).
TEST(ParseRequest, RefusesWhatTwoParsersCouldReadDifferently) {
  struct Case {
    std::string name;
    std::string data;
    int status;
  };
  // The size cases sit just past the limits. 1048577 is one more than 1024 * 1024 and is refused
  // from the header alone, with no body byte present. The 70000-byte header passes 65536 without
  // ever ending, so it has to be bad rather than incomplete, or a reader would buffer without
  // bound. The "not a method" data passes its length explicitly because a string built from a bare
  // char pointer would stop at the zero byte.
  const std::vector<Case> cases = {
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/1.2\r\n\r\n", 505},
      {"extra words", "GET / x HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"not a method", std::string("\x16\x03\x01\x00", 4), 400},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so nothing from an earlier parse can influence the result.
    ServerRequest req;
    const ParseResult r = ParseRequest(c.data, req);
    EXPECT_EQ(r.status, Status::kBad);
    EXPECT_EQ(r.error_status, c.status);
  }
}

// Without the header the version decides: 1.1 stays open, 1.0 closes. Connection is read as a
// comma-separated list in any case, and "close" wins even when "keep-alive" stands beside it.
TEST(ServerRequest, KeepAliveByVersionAndConnectionOptions) {
  struct Case {
    const char* version;
    const char* connection;  // nullptr: no header
    bool keep;
  };
  const Case cases[] = {
      {"HTTP/1.1", nullptr, true},           {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Upgrade, Close", false}, {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "Keep-Alive", true},      {"HTTP/1.0", "keep-alive, close", false},
  };
  for (const Case& c : cases) {
    ServerRequest req;
    req.version = c.version;
    // With nullptr the header is left out entirely, which is what lets the version's default
    // apply.
    if (c.connection != nullptr) {
      req.headers.emplace_back("Connection", c.connection);
    }
    EXPECT_EQ(req.WantsKeepAlive(), c.keep)
        << c.version << " " << (c.connection != nullptr ? c.connection : "-");
  }
}

// Going up from the root stays at the root: "/a/b/../../.." climbs three levels from a depth of
// two and still gives "/". The result is rooted even for "" and "..", and a trailing slash is
// dropped. Only "." and ".." are special, so "..." remains an ordinary name.
TEST(CleanRequestPath, NothingAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"..", "/"},
      {"/a\\..\\b", "/a\\..\\b"},  // a backslash is part of a name here
      {"/.../x", "/.../x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanRequestPath(in), want);
  }
}

// The port has to match as text, which is why "08787" and a trailing blank fail although the
// number is right. A host without a port is accepted for port 80, the HTTP default, and refused
// for 8787.
TEST(IsLoopbackHost, OnlyLoopbackNamesWithTheServersPort) {
  struct Case {
    const char* host;
    int port;
    bool ok;
  };
  const Case cases[] = {
      {"localhost:8787", 8787, true},
      {"127.0.0.1:8787", 8787, true},
      {"[::1]:8787", 8787, true},
      {"LocalHost:8787", 8787, true},
      {"localhost", 80, true},
      {"localhost", 8787, false},
      {"localhost:80", 8787, false},
      {"localhost:8787 ", 8787, false},
      {"localhost:08787", 8787, false},
      {"localhost.attacker.example:8787", 8787, false},
      {"attacker.example:8787", 8787, false},
      {"127.0.0.2:8787", 8787, false},
      {"[::1]", 8787, false},
      {"", 8787, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host, c.port), c.ok) << c.host << " on " << c.port;
  }
}

}  // namespace
}  // namespace kestal::support
