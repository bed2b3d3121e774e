// The `skills` → `tags` shim applied before validating a card.
#include "card/legacy_shim.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "card/card_json.h"
#include "file_limits.h"
#include "support/fs.h"
#include "support/json.h"

namespace kestal::card {

namespace {

// Renames `skills` to `tags` (or drops it beside `tags`) in a parsed card, writing the
// note to `warnings`; false when the card has no `skills`.
bool ApplySkillsShim(nlohmann::json& card, const std::filesystem::path& path,
                     std::ostream& warnings) {
  if (!card.is_object() || !card.contains("skills")) {
    return false;
  }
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
  return true;
}

}  // namespace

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
  if (!ApplySkillsShim(*parsed, path, warnings)) {
    return std::string(data);
  }
  return support::WriteJson(*parsed, support::JsonIndent::kCompact);
}

// The card is parsed once: the shim edits the parsed object (objects keep their keys
// sorted, as the compact text the shim would write), and validation takes it from there.
ValidationResult validateCardWithLegacyShim(const std::filesystem::path& path,
                                            std::ostream& warnings) {
  auto data = support::ReadFile(path, file_limits::kAgentCard);
  if (!data) {
    return Validate(path);
  }
  auto document = ParseCardJson(*data);
  if (document) {
    ApplySkillsShim(*document, path, warnings);
  }
  return ValidateDocument(std::move(document), path);
}

}  // namespace kestal::card
