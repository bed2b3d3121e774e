// Request, decoding and polling helpers of the hosting adapters.
#include "deploy/partner_api.h"

namespace kestal::deploy {

// Turns an adapter's request into an HTTP request with a bearer token, the command's cancellation
// and a retry policy, and offers lenient readers for the JSON that comes back. The lookups answer
// a missing or mistyped member with "" or false, so adapters can probe optional fields without
// handling errors. pollUntilDone calls an adapter's step between waits on the context's clock
// until the step has a result, the wait is cancelled or the time is up.
Expected<support::HttpResponse> sendPartnerRequest(Context& ctx, PartnerRequest request) {
  support::HttpRequest req;
  req.method = std::move(request.method);
  req.url = std::move(request.url);
  req.headers = {{"Authorization", "Bearer " + request.token}};
  if (!request.content_type.empty()) {
    req.headers.emplace_back("Content-Type", request.content_type);
  }
  req.headers.insert(req.headers.end(), request.extra_headers.begin(), request.extra_headers.end());
  req.body = std::move(request.body);
  req.cancel = &ctx.cancel;
  // Reads req.method because request.method has been moved from by now.
  const bool safe = request.repeatable || req.method == "GET" || req.method == "HEAD";
  return support::SendWithRetries(ctx.http, ctx.clock, req,
                                  safe ? support::Repeat::kSafe : support::Repeat::kUntouched);
}

Expected<support::HttpResponse> sendPartnerRequest(Context& ctx, std::string method,
                                                   std::string url, const std::string& token,
                                                   std::string body, std::string content_type,
                                                   support::Headers extra_headers) {
  // repeatable keeps its default of false, so a POST sent this way is repeated only under
  // kUntouched.
  return sendPartnerRequest(
      ctx, PartnerRequest{std::move(method), std::move(url), token, std::move(body),
                          std::move(content_type), std::move(extra_headers)});
}

Expected<nlohmann::json> decodeJson(std::string_view body) {
  // The false turns exceptions off: bad input gives a discarded value, which has to be checked
  // before use.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return Fail(body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  }
  return doc;
}

std::string jsonString(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer ptr(pointer);
  // Asking first matters, since at() throws for a path that does not exist.
  if (!doc.contains(ptr)) {
    return "";
  }
  const auto& v = doc.at(ptr);
  return v.is_string() ? v.get<std::string>() : "";
}

bool jsonFlag(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer ptr(pointer);
  return doc.contains(ptr) && doc.at(ptr).is_boolean() && doc.at(ptr).get<bool>();
}

std::string accessToken(const std::optional<identity::auth::ProviderCredentials>& credentials) {
  return credentials ? credentials->access_token : "";
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

std::optional<Expected<std::string>> pollUntilDone(Context& ctx, const PollTiming& timing,
                                                   const PollStep& step) {
  const auto deadline = ctx.clock.Now() + timing.limit;
  // Checks whether the next look would still be in time, before waiting for it. With 5 s and 120 s
  // the looks fall at 5, 10, ... 120 s; there is none at 0 s.
  while (ctx.clock.Now() + timing.interval <= deadline) {
    if (auto waited = ctx.clock.Sleep(timing.interval, &ctx.cancel); !waited) {
      return Expected<std::string>(Fail(waited.error()));
    }
    if (auto result = step()) {
      return result;
    }
  }
  return std::nullopt;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  using std::chrono::duration_cast;
  if (d < std::chrono::seconds(1)) {
    return std::to_string(d.count()) + "ms";
  }
  const auto h = duration_cast<std::chrono::hours>(d);
  const auto m = duration_cast<std::chrono::minutes>(d - h);
  const auto ms = (d - h - m).count();
  std::string secs = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 50 ms becomes "1050", then "050", then "05", so 1050 ms in
    // all prints as "1.05s".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    secs += "." + frac;
  }
  std::string out;
  if (h.count() > 0) {
    out += std::to_string(h.count()) + "h";
  }
  // Minutes are written even when zero once there are hours, as in "1h0m5s".
  if (h.count() > 0 || m.count() > 0) {
    out += std::to_string(m.count()) + "m";
  }
  return out + secs + "s";
}

}  // namespace kestal::deploy
