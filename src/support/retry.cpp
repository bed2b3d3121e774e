// The retry loop and its rules.
#include "support/retry.h"

#include <algorithm>
#include <random>
#include <string>

namespace kestal::support {
namespace {

// Retry-After as a whole number of seconds; an HTTP date or anything else gives nothing.
std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& response) {
  const auto value = response.Header("Retry-After");
  // Nine digits at most keeps the value within even a 32-bit long, so std::stol cannot throw. The
  // digit check turns away signs, blanks and "1.5".
  if (!value || value->empty() || value->size() > 9 ||
      value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::stol(*value));
}

}  // namespace

bool IsTransientStatus(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

bool ShouldRetry(Repeat repeat, const Expected<HttpResponse>& outcome) {
  if (outcome) {
    // 502 and 504 are left out here, since a gateway may have passed the request on before it
    // failed.
    if (repeat == Repeat::kUntouched) {
      // Refusals that say the request was not acted on.
      return outcome->status == 429 || outcome->status == 503;
    }
    return IsTransientStatus(outcome->status);
  }
  const Error& error = outcome.error();
  // Tested first because a canceled error can carry a TransportFailure too and would otherwise
  // look retryable.
  if (error.Is(ErrorKind::kCanceled)) {
    return false;
  }
  const auto* failure = error.Find<TransportFailure>();
  if (failure == nullptr || failure->permanent) {
    return false;
  }
  return repeat == Repeat::kSafe || !failure->reached_server;
}

std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int attempt,
                                     const Expected<HttpResponse>& outcome, double jitter) {
  // Only a 429 has its Retry-After read; a 503 carrying one still gets the ordinary back-off. The
  // server's wait is used without jitter.
  if (outcome && outcome->status == 429) {
    if (const auto after = RetryAfter(*outcome)) {
      return std::min<std::chrono::milliseconds>(*after, policy.retry_after_cap);
    }
  }
  auto delay = policy.first_delay;
  // Attempt 3 doubles twice: 250, 500, 1000. Stopping at max_delay also keeps a large attempt
  // number from overflowing the count.
  for (int i = 1; i < attempt && delay < policy.max_delay; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, policy.max_delay);
  // Jitter 0 gives half the delay and 1 the whole; 250 ms at 0.5 becomes 187.5, cut to 187.
  const double scale = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(delay.count()) * scale));
}

Jitter RandomJitter() {
  // The engine lives inside the closure, so a copy of the returned function continues with the
  // same sequence as the original.
  return [engine = std::mt19937_64{std::random_device{}()}]() mutable {
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

Expected<HttpResponse> SendWithRetries(HttpTransport& http, const Clock& clock,
                                       const HttpRequest& request, Repeat repeat,
                                       const RetryPolicy& policy, const Jitter& jitter) {
  Expected<HttpResponse> outcome = http.Send(request);
  // Five attempts mean at most four waits, and a policy of one or less still sends once.
  for (int attempt = 1; attempt < policy.attempts && ShouldRetry(repeat, outcome); ++attempt) {
    const auto delay = RetryDelay(policy, attempt, outcome, jitter());
    // A wait cut short returns the sleep's error, not the response that led to the wait.
    if (auto slept = clock.Sleep(delay, request.cancel); !slept) {
      return Fail(slept.error());
    }
    outcome = http.Send(request);
  }
  return outcome;
}

}  // namespace kestal::support
