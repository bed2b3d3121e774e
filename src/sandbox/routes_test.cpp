/*
 * Registers small handlers on a Routes table and dispatches hand-built requests through it, then
 * checks the form and bearer token parsing that handlers lean on. No listener or socket takes
 * part: a Request is filled in field by field, and the Response is compared by status and body.
 */
#include "sandbox/routes.h"

#include <gtest/gtest.h>

namespace kestal::sandbox {
namespace {

TEST(RoutesTest, MatchesMethodAndPathWithParameters) {
  Routes routes;
  routes.Add("GET", "/a/{x}/b",
             [](const Request& r) { return Response::Bytes("x=" + r.Param("x"), "text/plain"); });
  routes.Add("DELETE", "/a/{x}/b/{y}", [](const Request& r) {
    return Response::Bytes(r.Param("x") + "," + r.Param("y"), "text/plain");
  });
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // POST on a path that GET knows gives 405 and not 404, so the path is judged apart from the
  // method. An empty segment does not fill {x}, and a fifth segment fits neither pattern.
  const Case cases[] = {
      {"GET", "/a/1/b", 200, "x=1"},
      {"GET", "/a/1/b/", 200, "x=1"},
      {"DELETE", "/a/1/b/2", 200, "1,2"},
      {"POST", "/a/1/b", 405, R"({"error":"method not allowed"})"},
      {"GET", "/a//b", 404, R"({"error":"not found"})"},
      {"GET", "/a/1/b/2/c", 404, R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    const Response out = routes.Dispatch(r);
    EXPECT_EQ(out.status, c.status) << c.method << ' ' << c.path;
    EXPECT_EQ(out.body, c.body) << c.method << ' ' << c.path;
  }
}

TEST(RoutesTest, DecodesFormsAndBearerTokens) {
  // "+" becomes a space and %41 becomes "A", while "%2x" stays as written because x is no hex
  // digit. A field without "=" gets an empty value, and "=v" keeps its empty name.
  EXPECT_EQ(
      ParseForm("a=1+2&b=%41%2x&c&=v"),
      (std::multimap<std::string, std::string>{{"a", "1 2"}, {"b", "A%2x"}, {"c", ""}, {"", "v"}}));
  Request r;
  r.headers.emplace("authorization", "Bearer sk_1");
  EXPECT_EQ(r.Bearer(), "sk_1");
  r.headers.clear();
  r.headers.emplace("authorization", "Basic sk_1");
  EXPECT_EQ(r.Bearer(), "");
}

}  // namespace
}  // namespace kestal::sandbox
