// Turns fuzz bytes into the registry cards of a web app: up to three sections split by
// the byte 0x1e, each the JSON text of one card, reduced as the generator receives it.
// The agent names are bare, as the generator's caller requires.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "card/fetch.h"
#include "scaffold/webapp.h"
#include "support/error.h"

namespace kestal::fuzz {

inline std::vector<card::AgentCard> CardsFromBytes(std::string_view in) {
  std::vector<card::AgentCard> cards;
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = in.find('\x1e');
    const std::string name = "agent" + std::to_string(i);
    if (auto card = card::buildAgentCard(name, in.substr(0, end))) {
      cards.push_back(std::move(*card));
    }
    if (end == std::string_view::npos) {
      break;
    }
    in.remove_prefix(end + 1);
  }
  return cards;
}

inline Expected<scaffold::GeneratedApp> GenerateFromCards(
    const std::vector<card::AgentCard>& cards) {
  return scaffold::GenerateApp(cards, "fuzz-app", "1.0.0", "https://assets.example/widget",
                               "https://backend.example", "2026-01-01");
}

}  // namespace kestal::fuzz
