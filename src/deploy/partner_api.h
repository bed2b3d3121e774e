// What the three hosting adapters share: bearer-token requests bound to the command's
// cancellation, JSON bodies, and the poll loop with its interval and time limit.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "identity/credentials.h"
#include "support/error.h"
#include "support/http.h"
#include "support/retry.h"

namespace kestal::deploy {

/// How often an adapter asks whether its deployment is live, and for how long.
struct PollTiming {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

struct PartnerRequest {
  std::string method = "GET";
  std::string url;
  std::string token;
  std::string body;
  std::string content_type;  // "" for none
  support::Headers extra_headers;
  /// Sending it twice does no harm (an upload of content-addressed data, a lookup by
  /// hashes). GET is always taken as such; any other request that creates something is
  /// sent again only when the server surely did not act on it.
  bool repeatable = false;
};

/// Sends with "Authorization: Bearer <token>", ended by Ctrl-C, and again after a
/// transient failure (support/retry.h) while tries are left; the transport's idle limit
/// is the only time limit. Taken by value: an upload body is moved through, never copied.
[[nodiscard]] Expected<support::HttpResponse> sendPartnerRequest(Context& ctx,
                                                                 PartnerRequest request);

/// The same with the request's parts as arguments, as the adapters call it.
[[nodiscard]] Expected<support::HttpResponse> sendPartnerRequest(
    Context& ctx, std::string method, std::string url, const std::string& token,
    std::string body = "", std::string content_type = "", support::Headers extra_headers = {});

/// Parses a response body; the error names the parser's complaint.
[[nodiscard]] Expected<nlohmann::json> decodeJson(std::string_view body);

/// A string member reached by a JSON pointer, "" when absent or of another type.
[[nodiscard]] std::string jsonString(const nlohmann::json& doc, const char* pointer);

/// A boolean member reached by a JSON pointer, false when absent or of another type.
[[nodiscard]] bool jsonFlag(const nlohmann::json& doc, const char* pointer);

/// The access token of the credential, "" when there is none.
[[nodiscard]] std::string accessToken(
    const std::optional<identity::auth::ProviderCredentials>& credentials);

[[nodiscard]] bool isSuccess(int status);

/// One look at a deployment: a result ends the poll (a URL or an error), nullopt goes on.
using PollStep = std::function<std::optional<Expected<std::string>>()>;

/// Waits an interval, then runs the step, as long as the step's time is within the limit.
/// Cancellation ends the wait at once with the context's error. nullopt: time is up.
[[nodiscard]] std::optional<Expected<std::string>> pollUntilDone(Context& ctx,
                                                                 const PollTiming& timing,
                                                                 const PollStep& step);

/// A duration the compact way: "2m0s", "1h0m5s", "500ms", "1.5s".
[[nodiscard]] std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace kestal::deploy
