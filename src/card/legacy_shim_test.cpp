// The skills → tags shim in front of card validation.
#include "card/legacy_shim.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kestal::card {
namespace {

// Checks the text rewrite and the file validation, which share one shim, by comparing complete
// outputs and complete notes. The expected notes hold the placeholder CARD, which a helper swaps
// for the path given to the call. The first test works on strings alone. The second writes a card
// and its handler into a temporary directory, then looks at the findings, the returned card and
// the file left on disk.
constexpr const char* kRenamedNote =
    "[kestal-cli] DEPRECATED: agent-card field `skills` was renamed to `tags`.\n"
    "  File: CARD\n"
    "  Action: rename `skills` → `tags` in your agent-card.json. Same shape, just the key name "
    "changes.\n"
    "  This shim will be removed in a future CLI release; programmatic SDK callers "
    "(`@kestal-network/sdk`, `kestal-network` on PyPI) get no shim and must rename now.\n";
constexpr const char* kBothNote =
    "[kestal-cli] agent-card has both `tags` and `skills`; using `tags` and ignoring `skills`. "
    "File: CARD\n"
    "  This shim will be removed in a future CLI release — drop the `skills` key from your "
    "agent-card.json.\n";

// The search is case-sensitive, so `agent-card` in the note is passed over. A text without the
// placeholder would make `replace` throw std::out_of_range.
std::string WithPath(std::string text, const std::string& path) {
  return text.replace(text.find("CARD"), 4, path);
}

TEST(PreprocessAgentCard, RenamesDropsOrLeavesAlone) {
  std::ostringstream warnings;
  // `z` is written before `skills` but comes back after `tags`, because the re-serialised object
  // sorts its keys.
  auto renamed =
      preprocessAgentCard(R"({"z": "<&>", "skills": [{"id": "a"}]})", "/p/c.json", warnings);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, R"({"tags":[{"id":"a"}],"z":"\u003c\u0026\u003e"})");
  EXPECT_EQ(warnings.str(), WithPath(kRenamedNote, "/p/c.json"));

  // The stream keeps what was written, so it is emptied before the next exact comparison.
  warnings.str("");
  // Plain numbers are enough here: the shim looks only at which keys are present, not at their
  // values.
  auto both = preprocessAgentCard(R"({"tags": 1, "skills": 2})", "c.json", warnings);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, R"({"tags":1})");
  EXPECT_EQ(warnings.str(), WithPath(kBothNote, "c.json"));

  warnings.str("");
  // The inner spaces would be lost in a compact rewrite, so equality proves that the input text
  // itself comes back.
  const std::string untouched = "{ \"tags\": [] }";
  EXPECT_EQ(preprocessAgentCard(untouched, "c.json", warnings).value(), untouched);
  EXPECT_EQ(preprocessAgentCard("null", "c.json", warnings).value(), "null");
  EXPECT_EQ(warnings.str(), "");

  auto bad = preprocessAgentCard("[1]", "c.json", warnings);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("parse agent-card: ")) << bad.error().what();
}

TEST(ValidateCardWithLegacyShim, ValidatesAsIfTagsHeldSkillsAndLeavesTheFile) {
  testing::TempDir dir;
  // An empty handler will do, since validation only looks up whether the file exists.
  dir.Write("h.py", "");
  const std::string text = R"({
    "identity": {"agentName": "a", "displayName": "A", "description": "", "version": "1",
                 "provider": {"organization": "o"}},
    "capabilities": {"taskKinds": ["pipe"]},
    "skills": [{"id": "main", "name": "Main"}, {"id": "main", "name": "Again"}],
    "runtime": {"handler": "h.py"}})";
  const auto path = dir.Write("agent-card.json", text);
  std::ostringstream warnings;
  const ValidationResult r = validateCardWithLegacyShim(path, warnings);
  // The repeated id was written under `skills`; a finding that names `tags` shows that the rename
  // came before validation.
  EXPECT_EQ(r.errors, std::vector<std::string>{"Duplicate id \"main\" in tags"});
  EXPECT_EQ(warnings.str(), WithPath(kRenamedNote, path.string()));
  ASSERT_NE(r.card, nullptr);
  EXPECT_TRUE(r.card->contains("tags"));
  EXPECT_FALSE(r.card->contains("skills"));
  EXPECT_EQ(dir.Read("agent-card.json"), text);

  // Unreadable or missing files fall through to the plain findings.
  const ValidationResult missing = validateCardWithLegacyShim(dir.path() / "nope.json", warnings);
  EXPECT_EQ(missing.errors, std::vector<std::string>{"agent-card.json not found at " +
                                                     (dir.path() / "nope.json").string()});
  // Text the shim cannot parse is validated as read.
  dir.Write("broken.json", "{\"skills\": ");
  const ValidationResult broken = validateCardWithLegacyShim(dir.path() / "broken.json", warnings);
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_TRUE(broken.errors[0].starts_with("Invalid JSON: ")) << broken.errors[0];
}

}  // namespace
}  // namespace kestal::card
