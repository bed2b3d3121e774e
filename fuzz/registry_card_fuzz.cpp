// libFuzzer target: the reduction of a registry card to what the web-app generator needs.
// Input schemas and examples are copied as the exact JSON text the registry sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "card/fetch.h"
#include "harness.h"

#include "support/json.h"

namespace {

using kestal::fuzz::Require;

void CheckVerbatim(std::string_view card_text, const std::string& copied) {
  if (copied.empty()) {
    return;
  }
  Require(card_text.find(copied) != std::string_view::npos,
          "schemas and examples are copied verbatim", copied);
  Require(kestal::support::ParseJson(copied).has_value(),
          "copied schemas and examples are JSON by themselves", copied);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kestal::fuzz::AsText(data, size);
  const auto card = kestal::card::buildAgentCard("fuzz_agent", text);
  if (!card) {
    Require(!card.error().what().empty(), "a refused card says why", text);
    return 0;
  }
  Require(card->agent_name == "fuzz_agent", "the reduced card keeps the agent's name");
  for (const auto& input : card->inputs) {
    CheckVerbatim(text, input.schema);
    CheckVerbatim(text, input.example);
  }
  return 0;
}
