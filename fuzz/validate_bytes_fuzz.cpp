// libFuzzer target: any bytes as an agent card must give findings, never a crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "card/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kestal::card::ValidationResult result =
      kestal::card::ValidateBytes(text, "/nonexistent/agent-card.json");
  // Every run reports at least the file as found, and a card only when the JSON parsed.
  if (result.passed.empty() || (result.card != nullptr && result.passed.size() < 2)) {
    __builtin_trap();
  }
  return 0;
}
