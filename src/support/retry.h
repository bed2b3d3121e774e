// Asking again after a transient failure: which failures count, how long to wait
// between tries, and the loop that does it on the command's clock and cancellation.
#pragma once

#include <chrono>
#include <functional>

#include "support/clock.h"
#include "support/error.h"
#include "support/http.h"

namespace kestal::support {

/// Whether a request may be sent again after it may have reached the server.
enum class Repeat {
  kSafe,       // repeating it changes nothing (a GET, an upload of the same content)
  kUntouched,  // it creates something: sent again only when the server surely did not act
};

struct RetryPolicy {
  int attempts = 5;                                  // tries in all, the first included
  std::chrono::milliseconds first_delay{250};        // before the second try
  std::chrono::milliseconds max_delay{8000};         // no single back-off is longer
  std::chrono::milliseconds retry_after_cap{30000};  // the most a Retry-After is honoured
};

/// 429, 502, 503 and 504: the server or a gateway on the way asks us to come back.
[[nodiscard]] bool IsTransientStatus(int status);

/// Whether another try may help after `response` (a status) or `failure` (a transport
/// error), for a request of the given kind.
[[nodiscard]] bool ShouldRetry(Repeat repeat, const Expected<HttpResponse>& outcome);

/// The wait before try `attempt` + 1 (attempt counts from 1): a Retry-After in whole
/// seconds up to the cap, otherwise first_delay doubled per try, never above max_delay,
/// scaled by `jitter` (in [0, 1)) into its upper half.
[[nodiscard]] std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int attempt,
                                                   const Expected<HttpResponse>& outcome,
                                                   double jitter);

/// A uniform number in [0, 1) for the back-off.
using Jitter = std::function<double()>;
[[nodiscard]] Jitter RandomJitter();

/// Sends the request, and again after a transient failure while tries are left, waiting
/// between tries on `clock` (so the request's cancel token ends a wait at once). The last
/// outcome is returned when the tries are spent: the caller reports it as it would a
/// single failure.
[[nodiscard]] Expected<HttpResponse> SendWithRetries(HttpTransport& http, const Clock& clock,
                                                     const HttpRequest& request, Repeat repeat,
                                                     const RetryPolicy& policy = {},
                                                     const Jitter& jitter = RandomJitter());

}  // namespace kestal::support
