// The rule for a web-app URL shared by the card check, plugins and deploy.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kestal::card {

/// Accepts https URLs, and http only for localhost, 127.0.0.1 and [::1]. The error
/// text always begins with "url" so that callers can put a field path in front.
Expected<void> ValidateWebAppURL(std::string_view url);

/// Every "%" must start a two-hex-digit escape.
Expected<void> checkPercentEncoding(std::string_view url);

}  // namespace kestal::card
