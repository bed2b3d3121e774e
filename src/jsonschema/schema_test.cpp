// The validator against the official JSON Schema Test Suite and its error tree shape.
#include "jsonschema/schema.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestal::jsonschema {
namespace {

using nlohmann::json;

// Suite cases we do not run, each with the reason. Every entry must match a case, so
// the list cannot go stale silently.
const std::map<std::string, std::string> kSkipped = {
    {"not.json|collect annotations inside a 'not', even if collection is disabled",
     "unevaluatedProperties is not supported"},
    {"ref.json|ref creates new scope when adjacent to keywords",
     "unevaluatedProperties is not supported"},
    {"ref.json|remote ref, containing refs itself", "remote reference to the meta-schema"},
    {"defs.json|validate definition against metaschema", "remote reference to the meta-schema"},
    {"pattern.json|pattern with Unicode property escape requires unicode mode",
     "ECMAScript long property names such as \\p{Letter}; RE2 spells it \\p{L}"},
};

// KESTAL_TESTDATA_DIR is a macro the build has to define as a string literal.
std::filesystem::path SuiteDir() {
  return std::filesystem::path(KESTAL_TESTDATA_DIR) / "json-schema-test-suite" / "draft2020-12";
}

json ReadJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Runs each group of each suite file: the group's schema is compiled once and its tests are
// checked through both IsValid and Validate. The counters and skipped_seen are checked after the
// loops, so a suite that is absent or has shrunk cannot pass by running nothing.
TEST(JsonSchemaSuite, PassesEveryCaseThatIsNotListedAsSkipped) {
  std::set<std::string> skipped_seen;
  size_t files = 0;
  size_t tests = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SuiteDir())) {
    if (entry.path().extension() != ".json") {
      continue;
    }
    ++files;
    const std::string file = entry.path().filename().string();
    for (const json& group : ReadJson(entry.path())) {
      // Same "file|group description" form as the keys of kSkipped, so a skip covers a whole group
      // and not a single test.
      const std::string key = file + "|" + group["description"].get<std::string>();
      if (kSkipped.contains(key)) {
        skipped_seen.insert(key);
        continue;
      }
      SCOPED_TRACE(key);
      // An absolute base URI, so relative $id and $ref values in the suite resolve to absolute
      // URIs.
      auto schema = Schema::Compile(group["schema"], "https://suite.test/schema.json");
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a schema that compiled. EXPECT with the continue below lets the remaining groups run after
      // a failure.
      EXPECT_TRUE(schema.has_value()) << schema.error();
      if (!schema) {
        continue;
      }
      for (const json& test : group["tests"]) {
        SCOPED_TRACE(test["description"].get<std::string>());
        const bool want = test["valid"].get<bool>();
        // IsValid stops at the first failure while Validate goes on collecting, so the two are
        // compared with the expected verdict separately.
        EXPECT_EQ(schema->IsValid(test["data"]), want);
        const auto error = schema->Validate(test["data"]);
        EXPECT_EQ(!error.has_value(), want);
        if (error) {
          // An error root with no causes would tell the caller nothing about what failed.
          EXPECT_FALSE(error->causes.empty());
        }
        ++tests;
      }
    }
  }
  // The file count is exact: adding or removing a suite file means updating it. The test count is
  // only a floor.
  EXPECT_EQ(files, 26u);
  EXPECT_GT(tests, 500u);
  for (const auto& [key, reason] : kSkipped) {
    EXPECT_TRUE(skipped_seen.contains(key)) << "stale skip entry: " << key;
  }
}

// Every leaf (node without causes) as "location|message", depth first.
void Leaves(const ValidationError& e, std::vector<std::string>& out) {
  // A root without causes counts as a leaf too, so an error is never flattened to an empty list.
  if (e.causes.empty()) {
    out.push_back(e.instance_location + "|" + e.message);
  }
  for (const auto& c : e.causes) {
    Leaves(c, out);
  }
}

// Compiles and validates in one step; an empty result means the instance is valid. It uses EXPECT
// because the ASSERT macros need a function that returns void.
std::vector<std::string> LeavesOf(const json& schema, const json& instance) {
  auto compiled = Schema::Compile(schema, "test.json");
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  std::vector<std::string> out;
  if (auto error = compiled->Validate(instance)) {
    EXPECT_EQ(error->instance_location, "");
    Leaves(*error, out);
  }
  return out;
}

// Compares whole leaf lists, so the order in which keywords are reported is part of what is
// tested. For example, missing properties come before additional ones, and a failed 'required'
// comes before a failed 'not'.
TEST(JsonSchemaErrors, LeavesCarryInstanceLocationsAndMessages) {
  struct Case {
    std::string name;
    json schema;
    json instance;
    // Expected output of LeavesOf in order; empty when the instance is valid.
    std::vector<std::string> leaves;
  };
  // Requires both keys and rejects others; 'a' must be a string, while 'b' accepts anything, which
  // is why the last case can pass null for it.
  const json closed = {{"type", "object"},
                       {"additionalProperties", false},
                       {"required", {"a", "b"}},
                       {"properties", {{"a", {{"type", "string"}}}, {"b", true}}}};
  // Some expectations rest on details of the data. The extra keys are given as z, y but reported
  // as y, z, because nlohmann::json objects iterate in key order. In "nested location", the key
  // a/b becomes a~1b in the pointer and the failing element is at index 1. In "unique items",
  // {"a": 1.0} and {"a": 1} are equal because numbers compare by value. A bad property name is
  // reported at the object that holds it.
  const std::vector<Case> cases = {
      {"two missing", closed, json::object(), {"|missing properties: 'a', 'b'"}},
      {"one missing and extra keys",
       closed,
       {{"a", "x"}, {"z", 1}, {"y", 2}},
       {"|missing property: 'b'", "|additional properties 'y', 'z' not allowed"}},
      {"nested location with escaping",
       {{"properties", {{"a/b", {{"items", {{"type", "integer"}}}}}}}},
       {{"a/b", {1, "two"}}},
       {"/a~1b/1|expected integer, but got string"}},
      {"anyOf keeps every branch",
       {{"anyOf", {{{"type", "string"}}, {{"enum", {1, 2}}}}}},
       true,
       {"|expected string, but got boolean", "|value must be one of 1, 2"}},
      {"not and then",
       {{"if", {{"required", {"k"}}}},
        {"then", {{"not", {{"required", {"x"}}}}, {"required", {"y"}}}}},
       {{"k", 1}, {"x", 2}},
       {"|missing property: 'y'", "|must not be valid against the schema in 'not'"}},
      {"property names",
       {{"propertyNames", {{"const", "_default"}}}, {"maxProperties", 1}},
       {{"_default", 1}, {"events", 2}},
       {"|must have at most 1 properties, but has 2",
        "|property name 'events': value must be \"_default\""}},
      {"unique items",
       {{"uniqueItems", true}},
       {1, {{"a", 1.0}}, 2, {{"a", 1}}},
       {"|items at index 1 and 3 are equal"}},
      {"long strings are cut in messages",
       {{"pattern", "^a+$"}},
       std::string(1000, 'b'),
       {"|'" + std::string(80, 'b') + "...' does not match pattern '^a+$'"}},
      {"valid", closed, {{"a", ""}, {"b", nullptr}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeavesOf(c.schema, c.instance), c.leaves);
  }
}

TEST(JsonSchemaErrors, RecursiveRefsAndTheDepthBound) {
  // A node is an array whose items are again nodes, so each level of nesting in the instance
  // follows the $ref once more.
  const json schema = {
      {"$defs", {{"node", {{"type", "array"}, {"items", {{"$ref", "#/$defs/node"}}}}}}},
      {"$ref", "#/$defs/node"}};
  auto compiled = Schema::Compile(schema, "test.json");
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  // 100 wraps around an empty array give 101 nested arrays, well inside the bound.
  json shallow = json::array();
  for (int i = 0; i < 100; ++i) {
    shallow = json::array({shallow});
  }
  EXPECT_TRUE(compiled->IsValid(shallow));
  EXPECT_TRUE(compiled->IsValid(json::array({json::array(), json::array({json::array()})})));
  // The outer array is fine, but its element 1 is not an array, so the recursion reaches a failing
  // type check.
  EXPECT_FALSE(compiled->IsValid(json::array({1})));

  // kMaxDepth wraps around an empty array give 2049 nested arrays. Each one fits the schema, so
  // only the depth bound can reject the instance.
  json deep = json::array();
  for (int i = 0; i < Schema::kMaxDepth; ++i) {
    // Moving hands the nested value over; a copy would duplicate the whole tree built so far on
    // each round.
    deep = json::array({std::move(deep)});
  }
  EXPECT_FALSE(compiled->IsValid(deep));
  const auto error = compiled->Validate(deep);
  ASSERT_TRUE(error.has_value());
  std::vector<std::string> leaves;
  Leaves(*error, leaves);
  // One array inside another at each level gives a single path down, so hitting the bound must
  // leave one leaf and no follow-up errors from the levels above.
  ASSERT_EQ(leaves.size(), 1u);
  // Only the end is compared, since the location before it is a long pointer into the nested
  // arrays.
  EXPECT_TRUE(leaves[0].ends_with("|too deeply nested to validate")) << leaves[0];

  // A reference cycle that never descends into the instance ends at the bound too.
  auto cycle =
      Schema::Compile({{"$defs", {{"a", {{"$ref", "#/$defs/b"}}}, {"b", {{"$ref", "#/$defs/a"}}}}},
                       {"$ref", "#/$defs/a"}},
                      "cycle.json");
  // Both references resolve, so the cycle is accepted at compile time and shows up only during
  // evaluation.
  ASSERT_TRUE(cycle.has_value());
  EXPECT_FALSE(cycle->IsValid(1));
}

// Each schema has one defect, and the expected text names its location, with "(root)" standing for
// the empty pointer. The relative $ref appears in the message already resolved against the name
// passed to Compile: "#/$defs/missing" becomes "test.json#/$defs/missing".
TEST(JsonSchemaCompile, RejectsMalformedSchemas) {
  struct Case {
    json schema;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"properties", {{"a", {{"pattern", 7}}}}}}, "/properties/a/pattern: must be a string"},
      {{{"$ref", "#/$defs/missing"}},
       "(root): cannot resolve reference \"test.json#/$defs/missing\""},
      {{{"$ref", "https://elsewhere.test/s.json"}}, "cannot resolve reference"},
      {{{"type", "text"}}, "/type: unknown type \"text\""},
      {{{"minLength", -1}}, "/minLength: must be a non-negative integer"},
      {{{"allOf", json::array()}}, "/allOf: must be a non-empty array of schemas"},
      {{{"not", 3}}, "/not: a schema must be an object or a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema.dump());
    auto compiled = Schema::Compile(c.schema, "test.json");
    // ASSERT, because the next line reads error(), which exists only when compilation failed.
    ASSERT_FALSE(compiled.has_value());
    // A substring search, so the message may carry more text around the expected part.
    EXPECT_NE(compiled.error().find(c.error), std::string::npos) << compiled.error();
  }
}

// Patterns compile when a value reaches them; a broken one must still fail, never pass.
TEST(JsonSchemaPatterns, AnInvalidPatternFailsEveryValueThatReachesIt) {
  // A lookahead, which RE2 does not support; it applies only to a string under 'a'.
  const json value_pattern = {{"properties", {{"a", {{"pattern", "(?=x)"}}}}}};
  // The subschema is true, so only the broken pattern itself can make a value fail.
  const json key_pattern = {{"patternProperties", {{"^p(?<", true}}}};
  struct Case {
    std::string name;
    // Refers to one of the two schemas above, which outlive the case list.
    const json& schema;
    json instance;
    std::vector<std::string> leaves;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"no value reaches the pattern", value_pattern, {{"b", "x"}}, {}},
      {"a non-string value skips the pattern", value_pattern, {{"a", 1}}, {}},
      {"a string reaches the broken pattern",
       value_pattern,
       {{"a", "x"}},
       {"/a|/properties/a/pattern: invalid regular expression: invalid perl operator: (?="}},
      {"an object without keys reaches no property pattern", key_pattern, json::object(), {}},
      {"every key reaches the broken property pattern",
       key_pattern,
       {{"q", 1}},
       {"|/patternProperties/^p(?<: invalid regular expression: invalid perl operator: (?<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = Schema::Compile(c.schema, "test.json");
    // Compilation has to succeed despite the broken pattern, because patterns are not compiled at
    // this stage.
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(compiled->IsValid(c.instance), c.leaves.empty());
    EXPECT_EQ(LeavesOf(c.schema, c.instance), c.leaves);
  }

  // Expected prefixes only: the reason after them is RE2's own wording. No instance is involved,
  // so the pattern is found even though no value reaches it.
  const std::pair<const json*, std::string> up_front[] = {
      {&value_pattern, "/properties/a/pattern: invalid regular expression: "},
      {&key_pattern, "/patternProperties/^p(?<: invalid regular expression: "},
  };
  for (const auto& [schema, error] : up_front) {
    auto compiled = Schema::Compile(*schema, "test.json");
    ASSERT_TRUE(compiled.has_value());
    auto all = compiled->CompileAllPatterns();
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(all.error().starts_with(error)) << all.error();
  }
}

TEST(JsonSchemaPatterns, ValidPatternsCompileOnceAndMatch) {
  auto compiled = Schema::Compile({{"pattern", "^a+$"}}, "test.json");
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE(compiled->CompileAllPatterns().has_value());
  // Reached again after the first compilation, from several threads at once.
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it concurrently. Each adds 1 only if both of its
  // verdicts are right, so a total of 4 means no thread saw a wrong one.
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
        [&] { right += compiled->IsValid("aaa") && !compiled->IsValid("ab") ? 1 : 0; });
  }
  // The threads use compiled and right by reference, so they must finish before the total is read
  // and the locals go away.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(right.load(), 4);
}

// Comparing each pair of 200000 items would take about 20 billion comparisons. No time is measured
// here; a quadratic check would show up as a test that takes far too long.
TEST(JsonSchemaValidate, UniqueItemsOnAHugeArrayStaysFast) {
  auto compiled = Schema::Compile({{"uniqueItems", true}}, "test.json");
  ASSERT_TRUE(compiled.has_value());
  json items = json::array();
  for (int i = 0; i < 200000; ++i) {
    items.push_back(i);
  }
  EXPECT_TRUE(compiled->IsValid(items));
  // Equal by value to the integer 7 already at index 7, so a lookup that told 7 and 7.0 apart
  // would miss this duplicate.
  items.push_back(7.0);
  EXPECT_FALSE(compiled->IsValid(items));
}

}  // namespace
}  // namespace kestal::jsonschema
