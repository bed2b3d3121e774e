// Card findings: schema lines, the input audit, names, handler, ids and web apps.
#include "card/validate.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/content_type.h"
#include "jsonschema/schema.h"
#include "support/resources.h"
#include "testing/temp_dir.h"

namespace kestal::card {
namespace {

using nlohmann::json;

// Checks card validation by changing one known-good card at a time and comparing complete lists of
// findings, so order and stray lines matter as much as wording. A fixture creates the handler
// which that card names and passes cards through the text entry point, so parsing is exercised
// too. Hand-built error trees and locations test flattening and suppression without the schema.
// The last tests read from disk and look into the embedded schema, its catalogs and its patterns.
constexpr const char* kHint =
    " (contentType must be a value from the Kestal supported catalog, a text/*, image/*, "
    "audio/*, or video/* subtype, a */*+json, */*+xml, */*+zip, or */*+gzip suffix, or "
    "application/octet-stream — lowercase, no parameters)";

// The card a new provider project gets.
json ScaffoldCard() {
  // Parsed anew on every call, so a test may change its copy without affecting others. The only
  // task kind is `request`, which matters to the stream cases below.
  return json::parse(R"({
    "identity": {"agentName": "my_agent", "displayName": "My Agent", "description": "",
                 "version": "1.0.0", "provider": {"organization": "my_agent"}},
    "capabilities": {"taskKinds": ["request"]},
    "io": {
      "inputs": [{"id": "request", "description": "Task input.", "contentType": "application/json",
                  "required": true, "example": {"text": "Hello"},
                  "schema": {"type": "object", "required": ["text"],
                             "properties": {"text": {"type": "string", "title": "Input Text",
                                                     "default": "Hello"}}}}],
      "outputs": [{"id": "result", "description": "Task output.", "contentType": "text/plain",
                   "guaranteed": true}]},
    "streams": {"_default": {"direction": "outbound", "format": "events",
                             "description": "Default event stream."}},
    "tags": [{"id": "main", "name": "Main", "description": "Handles tasks"}],
    "runtime": {"handler": "./handler.ts", "handlerExport": "default", "concurrency": 1,
                "expectedInstances": 0}
  })");
}

// Leaves out `schema`, `example`, `accept` and `maxSizeBytes`, the fields the audit looks at. With
// a form type this yields two missing-field findings; a text type yields none until a case adds
// something.
json Input(const std::string& id, const std::string& type) {
  return {{"id", id}, {"description", "d"}, {"contentType", type}, {"required", true}};
}

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// handler file.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("handler.ts", "export default 1;\n"); }
  // The card goes out as text and is parsed again. No card file is written: the path serves only
  // to locate the handler beside it.
  ValidationResult Check(const json& card) const {
    return ValidateBytes(card.dump(), dir_.path() / "agent-card.json");
  }
  testing::TempDir dir_;
};

// Listed in the order the checks run. Another test relies on this order when it reads the handler
// line at index 4.
const std::vector<std::string> kAllPassed = {
    "agent-card.json found",         "Valid JSON",
    "Passes JSON Schema validation", "identity.agentName: my_agent",
    "Handler found: ./handler.ts",   "All IDs are unique"};

TEST_F(CardTest, ScaffoldCardPassesEveryCheck) {
  // The card has no web apps, and that check adds no passed line in any event, so six lines are
  // the full list.
  const ValidationResult r = Check(ScaffoldCard());
  EXPECT_EQ(r.errors, std::vector<std::string>{});
  EXPECT_EQ(r.passed, kAllPassed);
  ASSERT_NE(r.card, nullptr);
  EXPECT_EQ((*r.card)["identity"]["agentName"], "my_agent");
}

TEST_F(CardTest, FindingsForChangedCards) {
  // `change` edits a fresh scaffold card. `errors` lists every expected line in order, with DIR
  // standing for the temporary directory.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"form input without schema and example",
       [](json& c) { c["io"]["inputs"][0] = Input("request", "application/json"); },
       {"Schema: /io/inputs/0/schema — form-class inputs must declare schema",
        "Schema: /io/inputs/0/example — form-class inputs must declare example"}},
      {"form input with accept keeps the validator's not finding",
       [](json& c) {
         // Replacing the whole input removes the scaffold's `schema` and `example`, which gives
         // the first two findings.
         c["io"]["inputs"][0] = Input("request", "application/json");
         // The audit covers the field `accept`, but the validator's `not` leaf sits on the input
         // itself and names no missing property, so suppression lets it through.
         c["io"]["inputs"][0]["accept"] = {"image/*"};
       },
       {"Schema: /io/inputs/0/schema — form-class inputs must declare schema",
        "Schema: /io/inputs/0/example — form-class inputs must declare example",
        "Schema: /io/inputs/0/accept — accept is only valid on file-class inputs",
        "Schema: /io/inputs/0 — must not be valid against the schema in 'not'"}},
      {"text input with schema and a null maxSizeBytes; the type finding under it is covered",
       [](json& c) {
         // Appended as index 1, so the valid form input at index 0 stays and the locations must
         // name the second input.
         c["io"]["inputs"].push_back(Input("notes", "text/markdown"));
         c["io"]["inputs"][1]["schema"] = json::object();
         // The audit asks whether the key is present, so a null value counts. The validator's type
         // complaint has the same location as the audit line and is dropped.
         c["io"]["inputs"][1]["maxSizeBytes"] = nullptr;
       },
       {"Schema: /io/inputs/1/schema — schema is only valid on form-class inputs",
        "Schema: /io/inputs/1/maxSizeBytes — maxSizeBytes is only valid on file-class inputs",
        "Schema: /io/inputs/1 — must not be valid against the schema in 'not'"}},
      {"file input with schema; accept and size are fine",
       [](json& c) {
         // Only `schema` is wrong here. The audit refuses `accept` and `maxSizeBytes` for form and
         // text inputs, not for file inputs.
         json in = Input("doc", "application/pdf");
         in["schema"] = json::object();
         in["accept"] = {"application/pdf", "image/*"};
         in["maxSizeBytes"] = 1024;
         c["io"]["inputs"].push_back(in);
       },
       {"Schema: /io/inputs/1/schema — schema is only valid on form-class inputs",
        "Schema: /io/inputs/1 — must not be valid against the schema in 'not'"}},
      {"form schema of the wrong shape is reported inside schema",
       [](json& c) {
         // `schema` and `example` are still present, so the audit is silent. The findings lie
         // deeper than the field `schema` itself, which is why they would survive suppression too.
         c["io"]["inputs"][0]["schema"]["properties"]["text"]["pattern"] = "x";
         c["io"]["inputs"][0]["schema"]["properties"]["n"] = {{"type", "decimal"}};
       },
       {"Schema: /io/inputs/0/schema/properties/n/type — value must be one of \"string\", "
        "\"number\", \"integer\", \"boolean\", \"object\", \"array\", \"null\"",
        "Schema: /io/inputs/0/schema/properties/text — additional property 'pattern' not "
        "allowed"}},
      {"three equal input ids, an output sharing one",
       [](json& c) {
         // The first `a` is recorded and the next two are repeats, hence two equal lines. These do
         // not pass through the removal of duplicates, which handles schema findings only.
         c["io"]["inputs"] = {Input("a", "text/plain"), Input("a", "text/plain"),
                              Input("a", "text/plain")};
         // Outputs are compared among themselves, so sharing the id with the inputs adds no
         // finding.
         c["io"]["outputs"][0]["id"] = "a";
       },
       {"Duplicate id \"a\" in io.inputs", "Duplicate id \"a\" in io.inputs"}},
      {"duplicate tag ids",
       [](json& c) {
         c["tags"].push_back({{"id", "main"}, {"name", "Again"}});
       },
       {"Duplicate id \"main\" in tags"}},
      {"agent name with a hyphen",
       [](json& c) { c["identity"]["agentName"] = "my-agent"; },
       {"Schema: /identity/agentName — 'my-agent' does not match pattern '^[a-zA-Z0-9_]+$'",
        "identity.agentName must contain only alphanumeric characters and underscores"}},
      {"agent name empty",
       [](json& c) { c["identity"]["agentName"] = ""; },
       {"Schema: /identity/agentName — '' does not match pattern '^[a-zA-Z0-9_]+$'",
        "identity.agentName is required"}},
      {"no identity gets no agent-name line",
       [](json& c) { c.erase("identity"); },
       {"Schema: (root) — missing property: 'identity'"}},
      {"handler missing",
       [](json& c) { c["runtime"]["handler"] = "src/nope.ts"; },
       {"Handler not found: DIR/src/nope.ts"}},
      {"handler empty",
       [](json& c) { c["runtime"]["handler"] = ""; },
       {"runtime.handler is required"}},
      {"no runtime",
       [](json& c) { c.erase("runtime"); },
       {"Schema: (root) — missing property: 'runtime'",
        "Missing runtime section (required for kestal run)"}},
      {"runtime not an object is left to the schema",
       [](json& c) { c["runtime"] = "node"; },
       {"Schema: /runtime — expected object, but got string"}},
      {"http web app outside loopback",
       [](json& c) {
         // The braces nest as list, app object and key-value pair. Both the schema pattern and the
         // separate URL rule refuse this address, and since their wording differs both lines
         // remain.
         c["identity"]["webApps"] = {{{"url", "http://shop.example"}}};
       },
       {"Schema: /identity/webApps/0/url — 'http://shop.example' does not match pattern "
        "'^(https://[^/?#:\\s]+(:(?:[1-9]\\d{0,3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655["
        "0-2]\\d|6553[0-5]))?([/?#][^\\s]*)?|http://(localhost|127\\.0\\.0\\.1|\\[::1\\])(:(?:["
        "1-9]\\d{0,3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5]))?([/?#][^\\s"
        "]*)?)$'",
        "identity.webApps[0].url \"http://shop.example\": http:// is only allowed for loopback "
        "hosts (localhost, 127.0.0.1, [::1])"}},
      {"web app url the pattern accepts but the rule refuses",
       [](json& c) {
         c["identity"]["webApps"] = {{{"url", "https://ok.example"}, {"label", "Shop"}},
                                     {{"url", "https://bad.example/%zz"}}};
       },
       {"identity.webApps[1].url \"https://bad.example/%zz\" contains invalid percent-encoding "
        "at offset 20"}},
      {"request-only agent with a named stream",
       [](json& c) {
         // The scaffold already has `_default`, so the second stream breaks two rules at once, the
         // limit on the number of streams and the permitted name.
         c["streams"]["events"] = {{"direction", "outbound"}, {"format", "events"}};
       },
       {"Schema: /streams — must have at most 1 properties, but has 2",
        "Schema: /streams — property name 'events': value must be \"_default\""}},
      {"pipe agents may name streams",
       [](json& c) {
         // The same extra stream as in the case before, but with `pipe` among the task kinds it
         // draws no finding.
         c["capabilities"]["taskKinds"] = {"request", "pipe"};
         c["streams"]["events"] = {{"direction", "outbound"}, {"format", "events"}};
       },
       {}},
      {"stream rules",
       [](json& c) {
         // With `pipe` alone the stream names are unrestricted, so the findings concern only the
         // contents of each stream. They come in key order, as JSON objects are kept sorted.
         c["capabilities"]["taskKinds"] = {"pipe"};
         c["streams"] = {
             {"_default", {{"affinity", "shared"}}},
             {"bytes", {{"direction", "inbound"}, {"format", "bytes"}, {"schema", 1}}},
             {"chat", {{"direction", "bidirectional"}, {"format", "events"}, {"schema", 1}}},
             {"log",
              {{"direction", "outbound"},
               {"format", "events"},
               {"contentType", "x"},
               {"inboundSchema", 1},
               {"custom", true}}},
         };
       },
       {"Schema: /streams/_default — must not be valid against the schema in 'not'",
        "Schema: /streams/bytes — must not be valid against the schema in 'not'",
        "Schema: /streams/chat — missing properties: 'outboundSchema', 'inboundSchema'",
        "Schema: /streams/chat — must not be valid against the schema in 'not'",
        "Schema: /streams/log — must not be valid against the schema in 'not'"}},
      {"closed objects and task kinds",
       [](json& c) {
         // Two separate faults: the repeated `pipe` at indexes 0 and 1, and the unknown value at
         // index 2.
         c["capabilities"]["taskKinds"] = {"pipe", "pipe", "push"};
         // `webhooks` is accepted and only `email` is reported, while the free-form content of
         // `extensions` below draws no finding.
         c["services"] = {{"webhooks", true}, {"email", false}};
         c["extensions"] = {{"anything", {1, 2}}};
       },
       {"Schema: /capabilities/taskKinds/2 — value must be one of \"request\", \"pipe\"",
        "Schema: /capabilities/taskKinds — items at index 0 and 1 are equal",
        "Schema: /services — additional property 'email' not allowed"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    // Built inside the loop so that one case's change cannot leak into the next.
    json card = ScaffoldCard();
    c.change(card);
    const ValidationResult r = Check(card);
    std::vector<std::string> want;
    for (const std::string& line : c.errors) {
      // The temporary path is known only at run time. For `Handler not found: DIR/src/nope.ts` the
      // three placeholder characters are cut out and the real directory put in their place.
      const size_t at = line.find("DIR");
      want.push_back(at == std::string::npos
                         ? line
                         : line.substr(0, at) + dir_.path().string() + line.substr(at + 3));
    }
    EXPECT_EQ(r.errors, want);
    // Derived from the expected lines: the schema's passed line must appear exactly when none of
    // them starts with `Schema:`. A missing handler, for example, must not take that line away.
    const bool schema_ok = std::none_of(
        want.begin(), want.end(), [](const std::string& l) { return l.starts_with("Schema:"); });
    EXPECT_EQ(std::find(r.passed.begin(), r.passed.end(), "Passes JSON Schema validation") !=
                  r.passed.end(),
              schema_ok);
  }
}

TEST_F(CardTest, ContentTypeWithParametersGivesOnlyHintedContentTypeLines) {
  json card = ScaffoldCard();
  // A line from the input audit would carry no hint and name another field, so the loop below also
  // shows that an unrecognised type triggers no class rules.
  card["io"]["inputs"][0]["contentType"] = "text/plain; charset=utf-8";
  const ValidationResult r = Check(card);
  // Without this, an empty list would let the loop pass without checking anything.
  ASSERT_FALSE(r.errors.empty());
  for (const std::string& line : r.errors) {
    EXPECT_TRUE(line.starts_with("Schema: /io/inputs/0/contentType — ")) << line;
    EXPECT_TRUE(line.ends_with(kHint)) << line;
  }
  json accept = ScaffoldCard();
  accept["io"]["inputs"].push_back(Input("f", "application/pdf"));
  // The first entry is valid and the second is upper case, so the findings must point to index 1
  // of `accept`.
  accept["io"]["inputs"][1]["accept"] = {"image/*", "IMAGE/PNG"};
  const ValidationResult a = Check(accept);
  ASSERT_FALSE(a.errors.empty());
  for (const std::string& line : a.errors) {
    EXPECT_TRUE(line.starts_with("Schema: /io/inputs/1/accept/1 — ")) << line;
    EXPECT_TRUE(line.ends_with(kHint)) << line;
  }
}

TEST_F(CardTest, HandlerIsAlwaysLookedUpUnderTheCardDirectory) {
  json card = ScaffoldCard();
  // Joined to the card's directory this names the file made in SetUp, and the passed line still
  // shows the handler as written.
  card["runtime"]["handler"] = "/handler.ts";
  EXPECT_EQ(Check(card).passed[4], "Handler found: /handler.ts");
  // This file commonly exists on Linux, so a lookup from the root would find it. The temporary
  // directory has no `etc`, so the joined path does not exist.
  card["runtime"]["handler"] = "/etc/hostname";
  EXPECT_EQ(
      Check(card).errors,
      std::vector<std::string>{"Handler not found: " + dir_.path().string() + "/etc/hostname"});
}

TEST_F(CardTest, NullArrayAndBrokenText) {
  const auto path = dir_.path() / "agent-card.json";
  // The schema is given the null itself, while the later checks get an empty object. That explains
  // the missing runtime, the absence of an agent-name line, and ids that count as unique because
  // there are none.
  const ValidationResult null_card = ValidateBytes("null", path);
  EXPECT_EQ(null_card.errors,
            (std::vector<std::string>{"Schema: (root) — expected object, but got null",
                                      "Missing runtime section (required for kestal run)"}));
  EXPECT_EQ(null_card.passed, (std::vector<std::string>{"agent-card.json found", "Valid JSON",
                                                        "All IDs are unique"}));
  ASSERT_NE(null_card.card, nullptr);
  EXPECT_TRUE(null_card.card->is_object());

  struct Case {
    std::string name;
    std::string text;
    std::string error_start;
  };
  // Each text fails before the schema is reached. Some expected strings are only the start of the
  // message, leaving the parser's further detail open. The last text opens 100,000 arrays, far
  // past the limit of 512, and must end in an ordinary finding.
  const std::vector<Case> cases = {
      {"array", "[1, 2]", "Invalid JSON: the top level is array, not an object"},
      {"string", "\"card\"", "Invalid JSON: the top level is string, not an object"},
      {"empty", "", "Invalid JSON: parse error at line 1, column 1"},
      {"trailing garbage", "{} x", "Invalid JSON: parse error"},
      {"invalid UTF-8", "{\"a\": \"\xff\xfe\"}", "Invalid JSON: parse error"},
      {"number overflow", "{\"a\": 1e400}", "Invalid JSON: number overflow"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
       "Invalid JSON: nesting depth exceeds 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidationResult r = ValidateBytes(c.text, path);
    // Stops this test when the count is wrong, because the next line reads the first element.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with(c.error_start)) << r.errors[0];
    // The file counts as found even though its text is refused, but `Valid JSON` must not appear.
    EXPECT_EQ(r.passed, std::vector<std::string>{"agent-card.json found"});
    EXPECT_EQ(r.card, nullptr);
  }
}

TEST_F(CardTest, HostileButValidJsonIsReportedNotFatal) {
  // Duplicate keys: the last one wins.
  json card = ScaffoldCard();
  std::string text = card.dump();
  // Position 1 is just after the opening brace, so the number precedes the real `runtime` object.
  // If the first key won, the type finding for `runtime` would make the two lists differ.
  text.insert(1, R"("runtime": 5, )");
  EXPECT_EQ(Check(card).errors, ValidateBytes(text, dir_.path() / "agent-card.json").errors);

  // A schema property nested 500 levels deep stays within the parse limit.
  json nested = {{"type", "string"}};
  // Each pass adds two levels, the object and its `properties`. 240 passes around the innermost
  // object give 481, and the six levels of the card around them make 487, below the limit of 512.
  for (int i = 0; i < 240; ++i) {
    nested = {{"type", "object"}, {"properties", {{"p", nested}}}};
  }
  card["io"]["inputs"][0]["schema"]["properties"]["deep"] = nested;
  EXPECT_EQ(Check(card).errors, std::vector<std::string>{});

  // Huge strings and numbers, many items.
  json big = ScaffoldCard();
  big["identity"]["description"] = std::string(5'000'000, 'x');
  // Thirty digits do not fit a 64-bit integer, so the JSON library reads the value as a
  // floating-point number.
  big["runtime"]["concurrency"] = json::parse("123456789012345678901234567890");
  big["capabilities"]["taskKinds"] = json::array();
  // Repeats a permitted value, so the only thing wrong is that the items are equal.
  for (int i = 0; i < 100000; ++i) {
    big["capabilities"]["taskKinds"].push_back("pipe");
  }
  // The hyphens break both the schema pattern and the separate name rule, which gives two
  // findings.
  big["identity"]["agentName"] = std::string(1'000'000, '-');
  const ValidationResult r = Check(big);
  // Two findings come from the name and one from the repeated task kinds: 100,000 equal items must
  // not produce a line each.
  EXPECT_EQ(r.errors.size(), 3u);
  for (const std::string& line : r.errors) {
    // Pattern findings quote the offending value, so a name of a million characters has to be
    // shortened in the message.
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
  }
}

TEST(Flatten, LeavesSuppressionAndHint) {
  using jsonschema::ValidationError;
  // The second entry has no message of its own and carries its finding in a nested cause, so it
  // tests the descent. The last entry has neither message nor causes and must yield no line.
  const ValidationError tree{
      "",
      "",
      "validation failed",
      {
          {"", "/required", "missing property: 'tags'", {}},
          {"/io/inputs/0",
           "/x",
           "",
           {{"/io/inputs/0", "/r", "missing properties: 'schema', 'example'", {}}}},
          {"/io/inputs/1", "/r", "missing properties: 'schema', 'id'", {}},
          {"/io/inputs/0/accept", "/n", "not allowed", {}},
          {"/io/inputs/2/contentType", "/e", "bad type", {}},
          {"/io/inputs/2", "/x", "", {}},
      }};
  // For input 0 both missing names and the `accept` leaf are covered, so they vanish. For input 1
  // only `schema` is covered, so the line that also names `id` stays whole. Input 2 has no entry
  // and keeps its finding.
  const SuppressionSets sets = {{0, {"schema", "example", "accept"}}, {1, {"schema"}}};
  EXPECT_EQ(flattenValidationErrors(tree, sets),
            (std::vector<std::string>{
                "Schema: (root) — missing property: 'tags'",
                "Schema: /io/inputs/1 — missing properties: 'schema', 'id'",
                std::string("Schema: /io/inputs/2/contentType — bad type") + kHint}));
  // With nothing suppressed, the five leaves that have a message remain. The root's own
  // `validation failed` is not counted, as its causes replace it.
  EXPECT_EQ(flattenValidationErrors(tree, {}).size(), 5u);
}

TEST(ShouldSuppressRaw, Rules) {
  // Indexes 0 and 3 leave a gap, so the cases can also ask about an input for which nothing was
  // reported.
  const SuppressionSets sets = {{0, {"schema", "example"}}, {3, {"accept"}}};
  struct Case {
    std::string location;
    std::string message;
    bool want;
  };
  // Every refusal has its own reason: a field not reported for that input, a location below the
  // field, a name outside the set, no quoted name, other wording, or an index that is absent, not
  // a number or too large for size_t.
  const std::vector<Case> cases = {
      {"/io/inputs/0/schema", "anything", true},
      {"/io/inputs/0/example", "anything", true},
      {"/io/inputs/0/accept", "anything", false},
      {"/io/inputs/3/accept", "x", true},
      {"/io/inputs/0/schema/type", "x", false},
      {"/io/inputs/0/id", "x", false},
      {"/io/inputs/0", "missing properties: 'schema', 'example'", true},
      {"/io/inputs/0", "missing property: 'schema'", true},
      {"/io/inputs/0", "missing properties: 'schema', 'id'", false},
      {"/io/inputs/0", "missing properties: ", false},
      {"/io/inputs/0", "must not be valid", false},
      {"/io/inputs/1", "missing property: 'schema'", false},
      {"/io/inputs/x", "missing property: 'schema'", false},
      {"/io/inputs/99999999999999999999999", "missing property: 'schema'", false},
      {"/io/outputs/0", "missing property: 'schema'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location + " " + c.message);
    EXPECT_EQ(shouldSuppressRaw(c.location, c.message, sets), c.want);
  }
  // The location matches a covered field, but without audit findings there is nothing it could
  // repeat.
  EXPECT_FALSE(shouldSuppressRaw("/io/inputs/0/schema", "x", {}));
}

TEST(IsContentTypeLocation, Locations) {
  EXPECT_TRUE(isContentTypeLocation("/io/inputs/0/contentType"));
  EXPECT_TRUE(isContentTypeLocation("/io/outputs/3/contentType"));
  EXPECT_TRUE(isContentTypeLocation("/io/inputs/0/accept/12"));
  // The list itself is not a content type, only its entries are, so a number after the slash is
  // required.
  EXPECT_FALSE(isContentTypeLocation("/io/inputs/0/accept"));
  EXPECT_FALSE(isContentTypeLocation("/io/inputs/0/accept/"));
  EXPECT_FALSE(isContentTypeLocation("/io/inputs/0/contentTypes"));
  // The match includes the slash before `accept`, so a longer name with the same ending is
  // refused.
  EXPECT_FALSE(isContentTypeLocation("/io/inputs/0/xaccept/1"));
}

TEST(Validate, MissingAndUnreadableFiles) {
  testing::TempDir dir;
  const auto missing = dir.path() / "agent-card.json";
  const ValidationResult m = Validate(missing);
  EXPECT_EQ(m.errors, std::vector<std::string>{"agent-card.json not found at " + missing.string()});
  // A file that does not exist must not be listed as found, unlike the unreadable one below.
  EXPECT_TRUE(m.passed.empty());
  EXPECT_EQ(m.card, nullptr);

  // A directory stands in for an unreadable file: the lookup succeeds, so it is not reported as
  // missing, but reading it as a file fails.
  std::filesystem::create_directory(dir.path() / "card.json");
  const ValidationResult u = Validate(dir.path() / "card.json");
  ASSERT_EQ(u.errors.size(), 1u);
  EXPECT_TRUE(u.errors[0].starts_with("Could not read file: ")) << u.errors[0];
  EXPECT_EQ(u.passed, std::vector<std::string>{"agent-card.json found"});
}

TEST(EmbeddedSchema, HeaderAndCatalogs) {
  const auto text = support::FindResource("agent-card.schema.json");
  ASSERT_TRUE(text.has_value());
  const json schema = json::parse(*text);
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "Agent Card");
  EXPECT_EQ(schema["description"], "Agent card authored by developers (agent-card.json).");
  // Together with the sizes below this pins the embedded schema's contents, so replacing the
  // schema means updating these values too.
  EXPECT_TRUE(schema["$comment"].get<std::string>().starts_with("version 4.1.3 — "));
  const std::pair<const char*, size_t> sizes[] = {
      {"catalogFormTypes", 4}, {"catalogTextTypes", 28}, {"catalogFileTypes", 69}};
  for (const auto& [name, size] : sizes) {
    const auto list = schema["$defs"][name]["enum"].get<std::vector<std::string>>();
    EXPECT_EQ(list.size(), size) << name;
    // Sorted by byte value, as std::string compares. The name in the message tells which catalog
    // is out of order.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << name;
  }
  // Stops here on failure, since the following lines dereference the result.
  ASSERT_TRUE(catalogs().has_value());
  // The same count as the schema's file list above, so the loaded catalog has to agree in size
  // with the enum it mirrors.
  EXPECT_EQ(catalogs()->file.size(), 69u);
  EXPECT_TRUE(catalogs()->form.contains("application/problem+json"));
}

// Validation compiles a pattern only when a card value reaches it, so a broken pattern
// in the embedded schema would go unseen by cards that never reach it: compile them all.
TEST(EmbeddedSchema, EveryPatternCompiles) {
  const auto text = support::FindResource("agent-card.schema.json");
  ASSERT_TRUE(text.has_value());
  json schema = json::parse(*text);
  auto compiled = jsonschema::Schema::Compile(schema, "agent-card.schema.json");
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  // Compiling the schema leaves its patterns untouched, so this separate call is what brings a
  // broken one to light.
  auto all = compiled->CompileAllPatterns();
  EXPECT_TRUE(all.has_value()) << all.error();

  // The same check fails loudly on a pattern the embedded schema really carries.
  json& name = schema["properties"]["identity"]["properties"]["agentName"];
  // Non-const `operator[]` creates missing keys without complaint. If the schema's layout changed,
  // the assignment below would add a pattern instead of replacing one, and this check stops that.
  ASSERT_TRUE(name.contains("pattern"));
  // Contains a negative lookahead, a construct that the expected error shows the pattern engine to
  // refuse.
  name["pattern"] = "^[a-z](?!-)$";
  auto broken = jsonschema::Schema::Compile(schema, "agent-card.schema.json");
  // Compilation is expected to succeed even with the broken pattern; only the call after it may
  // fail.
  ASSERT_TRUE(broken.has_value()) << broken.error();
  auto failed = broken->CompileAllPatterns();
  ASSERT_FALSE(failed.has_value());
  // The message opens with the location inside the schema, so a failure leads straight to the
  // pattern concerned.
  EXPECT_TRUE(failed.error().starts_with(
      "/properties/identity/properties/agentName/pattern: invalid regular expression"))
      << failed.error();
}

}  // namespace
}  // namespace kestal::card
