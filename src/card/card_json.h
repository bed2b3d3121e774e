// Card text as JSON: one nesting limit for every reader of a card (check, fetch, deploy).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kestal::card {

/// Cards nesting arrays and objects deeper than this are rejected as invalid JSON.
inline constexpr size_t kMaxCardDepth = 512;

/// Parses card text (or a document that embeds a card) under kMaxCardDepth.
[[nodiscard]] Expected<nlohmann::json> ParseCardJson(std::string_view text);

}  // namespace kestal::card
