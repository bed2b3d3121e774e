// The `skills` → `tags` shim applied before validating a card.
#include "card/legacy_shim.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "card/card_json.h"
#include "file_limits.h"
#include "support/fs.h"
#include "support/json.h"

namespace kestal::card {

Expected<std::string> preprocessAgentCard(std::string_view data, const std::filesystem::path& path,
                                          std::ostream& warnings) {
  auto parsed = ParseCardJson(data);
  if (!parsed) {
    return Fail(parsed.error().Wrap("parse agent-card"));
  }
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(std::string("parse agent-card: the top level is ") + parsed->type_name() +
                ", not an object");
  }
  if (!parsed->is_object() || !parsed->contains("skills")) {
    return std::string(data);
  }
  nlohmann::json& card = *parsed;
  if (card.contains("tags")) {
    warnings << "[kestal-cli] agent-card has both `tags` and `skills`; using `tags` and ignoring "
                "`skills`. File: "
             << path.string() << "\n"
             << "  This shim will be removed in a future CLI release — drop the `skills` key "
                "from your agent-card.json.\n";
  } else {
    warnings << "[kestal-cli] DEPRECATED: agent-card field `skills` was renamed to `tags`.\n"
             << "  File: " << path.string() << "\n"
             << "  Action: rename `skills` → `tags` in your agent-card.json. Same shape, just "
                "the key name changes.\n"
             << "  This shim will be removed in a future CLI release; programmatic SDK callers "
                "(`@kestal-network/sdk`, `kestal-network` on PyPI) get no shim and must rename "
                "now.\n";
    card["tags"] = card["skills"];
  }
  card.erase("skills");
  return support::WriteJson(card, support::JsonIndent::kCompact);
}

ValidationResult validateCardWithLegacyShim(const std::filesystem::path& path,
                                            std::ostream& warnings) {
  auto data = support::ReadFile(path, file_limits::kAgentCard);
  if (!data) {
    return Validate(path);
  }
  auto rewritten = preprocessAgentCard(*data, path, warnings);
  return ValidateBytes(rewritten ? *rewritten : *data, path);
}

}  // namespace kestal::card
