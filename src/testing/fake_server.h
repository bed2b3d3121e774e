// A scripted HTTP server on 127.0.0.1 that records every request (tests only).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestal::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string query;                                // raw query text after "?", "" when none
  std::string target;                               // path plus "?query" as sent
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                 // empty for multipart/form-data: see form
  std::multimap<std::string, std::string> form;     // multipart fields: name -> content
  [[nodiscard]] std::string Header(const std::string& name) const;  // "" when absent
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// Answers method + path (exact, query ignored) with the handler, every time.
  void Route(const std::string& method, const std::string& path, FakeHandler handler);
  /// Answers with a fixed response.
  void Route(const std::string& method, const std::string& path, FakeResponse response);

  /// "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const;
  /// Every request received so far, in order. Unrouted requests get 404 and are kept too.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  /// Requests to one path.
  [[nodiscard]] std::vector<RecordedRequest> requests(const std::string& path) const;
  /// Every request so far as "METHOD target", in order: the sequence a test compares.
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// While on, every response body any FakeServer serves is kept until TakeServedBodies():
/// the end-to-end harness scans them for the secrets a fake backend hands out.
void RecordServedBodies(bool on);
[[nodiscard]] std::vector<std::string> TakeServedBodies();

}  // namespace kestal::testing
