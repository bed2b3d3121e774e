// Platform API client.
#include "platform/api_client.h"

#include <nlohmann/json.hpp>

#include "platform/endpoints.h"
#include "support/escape.h"
#include "support/json.h"
#include "support/strings.h"

namespace kestal::platform {
namespace {

// Sends requests to the platform backend and turns answers outside 200 to 299 into errors that
// carry an APIError. Get and Send build the address and body, then hand the request to the private
// send, which adds the common headers, calls the transport and checks the status. DoJSON sits on
// top of Send and parses the answer. A transport failure leaves send before an APIError is built,
// so callers can tell it from an answer given by the server. A Client holds a plain pointer to its
// transport, which must outlive it.
bool AllDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A missing member and one of another type both read as empty, which lets the caller move on to
// its next fallback.
std::string StringField(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Code and message can hold text chosen by the server, so control characters are escaped here; the
// fields themselves keep the raw text.
std::string APIError::Error() const {
  if (!code.empty()) {
    return "HTTP " + std::to_string(status_code) + " " + support::EscapeControls(code) + ": " +
           support::EscapeControls(message);
  }
  return "HTTP " + std::to_string(status_code) + ": " + support::EscapeControls(message);
}

// The message comes from the first non-empty source: a string "error", the "message" inside an
// "error" object, the top-level "message", the trimmed body, the status text, and last the status
// number. That order is what keeps it from being empty.
APIError APIErrorFromResponse(const support::HttpResponse& response) {
  APIError e;
  e.status_code = response.status;
  if (response.status == 429) {
    const std::string retry(support::TrimSpace(response.Header("Retry-After").value_or("")));
    // Only delta-seconds; an HTTP date or a fraction is ignored.
    if (AllDigits(retry) && retry.size() <= 9) {
      // Nine digits reach at most 999999999, which fits even a 32-bit long, so std::stol cannot
      // throw here.
      e.retry_after = std::chrono::seconds(std::stol(retry));
    }
  }
  if (!response.body.empty()) {
    auto parsed = support::ParseJson(response.body);
    if (parsed && parsed->is_object()) {
      const nlohmann::json& obj = *parsed;
      if (const auto it = obj.find("error"); it != obj.end()) {
        // A string here beats the top-level "message": {"error":"invalid_card","message":"bad"}
        // gives "invalid_card".
        if (it->is_string()) {
          e.message = it->get<std::string>();
        } else if (it->is_object()) {
          e.message = StringField(*it, "message");
        }
      }
      if (e.message.empty()) {
        e.message = StringField(obj, "message");
      }
      e.code = StringField(obj, "code");
      if (const auto it = obj.find("details"); it != obj.end()) {
        // Copied, because the parsed document ends with this block. An explicit null gives a
        // non-null pointer to a JSON null, unlike an absent member.
        e.details = std::make_shared<const nlohmann::json>(*it);
      }
    }
  }
  if (e.message.empty()) {
    e.message = support::TrimSpace(response.body);
  }
  // A body of white space says nothing either.
  if (e.message.empty()) {
    e.message = response.status_text;
  }
  if (e.message.empty()) {
    e.message = std::to_string(response.status);
  }
  return e;
}

// The value is encoded at once, so no reference to it is kept. A JSON null still counts as a body,
// while nullptr means none.
JsonBody::JsonBody(const nlohmann::json& value)
    : encoded_(support::WriteJson(value, support::JsonIndent::kCompact)) {}

JsonBody::JsonBody(const nlohmann::ordered_json& value)
    : encoded_(support::WriteJson(value, support::JsonIndent::kCompact)) {}

Client NewClient(support::HttpTransport& http, std::string_view base_url,
                 std::string_view api_key) {
  // Paths start with "/", so a base ending in "/p//" is cut to "/p" to avoid doubled slashes.
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  return Client{std::string(base_url), std::string(api_key), &http};
}

Expected<support::HttpResponse> Client::send(support::HttpRequest request,
                                             const support::CancelToken* cancel) const {
  if (!api_key.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + api_key);
  }
  request.headers.emplace_back(std::string(kProtocolVersionHeader), std::string(kProtocolVersion));
  request.cancel = cancel;
  KESTAL_TRY_ASSIGN(support::HttpResponse response, http->Send(request), "");
  if (response.status >= 200 && response.status <= 299) {
    return response;
  }
  APIError api = APIErrorFromResponse(response);
  // Built before the next line moves api away; inside that call the two arguments could be
  // evaluated in either order.
  std::string text = api.Error();
  return Fail(Error::WithDetail(std::move(text), std::move(api)));
}

Expected<support::HttpResponse> Client::Get(std::string_view path, const Query& query,
                                            const support::CancelToken* cancel) const {
  support::HttpRequest request;
  request.method = "GET";
  request.url = base_url + std::string(path);
  if (!query.empty()) {
    request.url += "?" + support::EncodeForm({query.begin(), query.end()});
  }
  return send(std::move(request), cancel);
}

Expected<support::HttpResponse> Client::Send(std::string_view method, std::string_view path,
                                             const JsonBody& body,
                                             const support::CancelToken* cancel) const {
  support::HttpRequest request;
  request.method = std::string(method);
  request.url = base_url + std::string(path);
  // The content type is set only along with a body, so a bodiless DELETE goes out without one.
  if (body.encoded()) {
    request.body = *body.encoded();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  return send(std::move(request), cancel);
}

Expected<void> Client::DoJSON(std::string_view method, std::string_view path, const JsonBody& body,
                              nlohmann::json* response, const support::CancelToken* cancel) const {
  KESTAL_TRY_ASSIGN(support::HttpResponse resp, Send(method, path, body, cancel), "");
  // Without a target the body is not looked at, so a 2xx answer succeeds even if it is not JSON.
  if (response == nullptr) {
    return {};
  }
  // A body of white space counts as empty too, and so fails with "EOF" rather than a parse error.
  if (support::TrimSpace(resp.body).empty()) {
    return Fail("EOF");  // what a JSON stream decoder reports for an empty body
  }
  KESTAL_TRY_ASSIGN(*response, support::ParseJson(resp.body), "");
  return {};
}

}  // namespace kestal::platform
