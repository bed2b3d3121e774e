// The source that the schema_tables build tool writes rebuilds the compiler's node graph.
#include "jsonschema/codegen.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/same_schema.h"

namespace kestal::jsonschema {

// Defined by the source generated from tests/data/schema_tables/every_keyword.json.
Schema EveryKeywordSchema();

namespace {

using nlohmann::json;

// Reads the same document that the generated EveryKeywordSchema was built from, so both sides of
// the comparison start from one input. If the file cannot be opened the text stays empty and
// json::parse throws, which fails the test instead of letting it pass on nothing.
json EveryKeywordDocument() {
  std::ifstream in(std::filesystem::path(KESTAL_TESTDATA_DIR) / "schema_tables" /
                   "every_keyword.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Every node of an error tree as "instance location | schema location | message".
std::vector<std::string> Lines(const ValidationError& e) {
  std::vector<std::string> out{e.instance_location + " | " + e.keyword_location + " | " +
                               e.message};
  // Causes follow their parent in order, depth first, so comparing two of these lists also
  // compares the shape and order of the trees.
  for (const ValidationError& cause : e.causes) {
    for (std::string& line : Lines(cause)) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

TEST(SchemaSource, RebuildsEveryKeywordNodeForNode) {
  const json document = EveryKeywordDocument();
  auto compiled = Schema::Compile(document, "every_keyword.json");
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  const Schema rebuilt = EveryKeywordSchema();
  EXPECT_TRUE(testing::SameCompiledSchema(*compiled, rebuilt));

  // Both decide alike, down to the error tree.
  const json instances[] = {
      json::parse(R"({"name": "ok_1", "a/b": 0.3, "~tilde": "~", "x-y": "s", "tuple": [1, null]})"),
      json::parse(R"({"name": "", "a/b": -6, "$bad": 1, "tuple": [1, "a", 2], "mixed": 2})"),
      json::parse(
          R"({"name": "n", "a/b": 1, "~tilde": "~", "branch": "a", "logic": {"x": 1, "y": 2}})"),
  };
  for (const json& instance : instances) {
    const auto want = compiled->Validate(instance);
    const auto got = rebuilt.Validate(instance);
    // Validate gives a value when the instance is invalid. Stopping here on a disagreement means
    // that *got below is read only when both sides hold an error.
    ASSERT_EQ(want.has_value(), got.has_value()) << instance.dump();
    if (want) {
      EXPECT_EQ(Lines(*want), Lines(*got)) << instance.dump();
    }
  }
}

// The comparison itself notices the values that are easy to lose in a rebuild: -0.0
// against 0.0, 1 against 1.0, a changed pattern.
TEST(SchemaSource, TheComparisonSeesSmallDifferences) {
  const json document = EveryKeywordDocument();
  auto original = Schema::Compile(document, "every_keyword.json");
  ASSERT_TRUE(original.has_value()) << original.error();
  // Each edit touches one value and must leave a schema that still compiles. Plain JSON equality
  // would miss some of them, since nlohmann::json holds 0.0 equal to -0.0 and 1 equal to 1.0.
  const std::function<void(json&)> changes[] = {
      [](json& d) { d["properties"]["quote\"back\\slash"]["const"]["list"][3] = 0.0; },
      [](json& d) { d["$defs"]["numbers"]["minimum"] = -5.0; },
      [](json& d) { d["properties"]["name"]["pattern"] = "^[\\p{L}_?]+\\d+$"; },
      [](json& d) { d["properties"]["words"]["enum"][0] = "B"; },
      [](json& d) { d["properties"]["logic"]["oneOf"][1]["required"][0] = "w"; },
  };
  for (const auto& change : changes) {
    // A fresh copy for each edit, so that a difference found below comes from this edit and not
    // from an earlier one.
    json changed = document;
    change(changed);
    auto other = Schema::Compile(changed, "every_keyword.json");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_FALSE(testing::SameCompiledSchema(*original, *other)) << changed.dump();
  }
}

TEST(SchemaSource, NamesTheHeaderNamespaceAndFunction) {
  auto schema = Schema::Compile(json::parse(R"({"type": "string"})"), "s.json");
  ASSERT_TRUE(schema.has_value());
  const std::string source = SchemaSource(*schema, "x/y.h", "a::b", "MakeIt");
  EXPECT_NE(source.find("#include \"x/y.h\"\n"), std::string::npos);
  EXPECT_NE(source.find("namespace a::b {\n"), std::string::npos);
  EXPECT_NE(source.find("jsonschema::Schema MakeIt() {\n"), std::string::npos);
  // The type set is written as a number, so this line ties the bit for "string" to 32. Renumbering
  // the type bits changes generated source and fails here.
  EXPECT_NE(source.find("n.types = 32;"), std::string::npos);
}

}  // namespace
}  // namespace kestal::jsonschema
