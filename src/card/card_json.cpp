// Card text as JSON.
#include "card/card_json.h"

#include "support/json.h"

namespace kestal::card {

Expected<nlohmann::json> ParseCardJson(std::string_view text) {
  return support::ParseJsonLimited(text, kMaxCardDepth);
}

}  // namespace kestal::card
