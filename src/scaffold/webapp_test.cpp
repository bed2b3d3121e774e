// The web-app generator: app.js pieces, the page, the README and the files on disk.
#include "scaffold/webapp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "project/kestal_config.h"
#include "scaffold/app_js.h"
#include "scaffold/page.h"
#include "scaffold/scaffold.h"
#include "testing/temp_dir.h"

namespace kestal::scaffold {
namespace {

using card::AgentCard;
using card::InputDecl;
using card::OutputDecl;
using card::StreamDecl;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, not after the whole match, so overlapping
// matches count separately: "aa" is counted twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A card with a name and task kinds but no inputs, outputs or streams; each test adds the ones it
// needs. Request-only is the default, so a test must name "pipe" to get pipe code.
AgentCard Card(std::string name, std::vector<std::string> kinds = {"request"}) {
  AgentCard c;
  c.agent_name = std::move(name);
  c.task_kinds = std::move(kinds);
  return c;
}

// Since `schema` comes after `example`, a test that wants only a schema passes "" for the example.
// `required` has no parameter and is set on the returned value where a test needs it.
InputDecl Input(std::string id, std::string type, std::string example = "",
                std::string schema = "") {
  InputDecl in;
  in.id = std::move(id);
  in.content_type = std::move(type);
  in.example = std::move(example);
  in.schema = std::move(schema);
  return in;
}

OutputDecl Output(std::string id, std::string type, bool guaranteed = false) {
  OutputDecl o;
  o.id = std::move(id);
  o.content_type = std::move(type);
  o.guaranteed = guaranteed;
  return o;
}

// A file that cannot be opened gives "" rather than an error, so a missing file shows up as a
// failed comparison in the calling test.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blank lines stay blank so that generated code gets no trailing spaces, and a final newline does
// not start another prefixed line: "a\n\nb\n" gains two prefixes, not three or four.
TEST(Indent, PrefixesNonEmptyLinesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "> a"}, {"a\n", "> a\n"}, {"a\n\nb\n", "> a\n\n> b\n"}, {"\n", "\n"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(indent(in, "> "), want) << in;
  }
}

// The block goes at the top of generated JavaScript, so each declaration has to stay on its `//`
// line. The id "bad\nid" is therefore expected with a space in place of the break, and an empty
// content type reads "unknown". Stream "z" is added before "a" but listed after it, because the
// listing is ordered by name.
TEST(AgentHeaderComment, ListsEveryDeclarationOnOneLineEach) {
  AgentCard c = Card("tr");
  c.inputs = {Input("text", "text/plain"), Input("bad\nid", "")};
  c.outputs = {Output("out", "application/json")};
  c.streams["z"] = StreamDecl{"outbound", "events", "", ""};
  c.streams["a"] = StreamDecl{"inbound", "bytes", "", ""};
  EXPECT_EQ(agentHeaderComment(c, "2025-03-07"),
            "// Agent: tr — card snapshot taken 2025-03-07. Re-run `kestal init` to refresh.\n"
            "// Inputs:  text (text/plain)  bad id (unknown)\n"
            "// Outputs: out (application/json)\n"
            "// Streams: a (bytes, inbound) z (events, outbound)");
  // A card without declarations gets no empty Inputs, Outputs or Streams lines, and an empty date
  // falls back to the words "at init time".
  EXPECT_EQ(agentHeaderComment(Card("bare"), ""),
            "// Agent: bare — card snapshot taken at init time. Re-run `kestal init` to refresh.");
}

// The last argument of renderSignIn selects the multi-agent form. Both forms fill `clients` keyed
// by agent name, so the single form wraps its one client in an object.
TEST(RenderSignIn, SingleAndMultiAgentWiring) {
  const std::vector<AgentCard> one{Card("a")};
  const SignIn single = renderSignIn(one, "https://api.example", false);
  EXPECT_EQ(single.comment, "Single-agent scaffold: signInAndGetClient returns one TaskClient.");
  EXPECT_TRUE(Has(single.wiring,
                  "KestalAuth.signInAndGetClient({ agent: \"a\", backendBaseUrl: "
                  "embedBackendBaseUrl() });"));
  EXPECT_TRUE(Has(single.wiring, "clients = { [\"a\"]: client };"));
  EXPECT_TRUE(Has(single.wiring, "  return \"https://api.example\";"));
  // Only the multi-agent wiring puts the clients on `window`; the single form must leave that
  // global out.
  EXPECT_FALSE(Has(single.wiring, "__kestalClients"));

  const std::vector<AgentCard> two{Card("a"), Card("b")};
  const SignIn multi = renderSignIn(two, "https://api.example", true);
  EXPECT_EQ(multi.comment,
            "Multi-agent scaffold: signInAndGetClients returns one TaskClient per agent.");
  EXPECT_TRUE(Has(multi.wiring, "const agentNames = [\"a\", \"b\"];"));
  EXPECT_TRUE(Has(multi.wiring, "KestalAuth.signInAndGetClients({ agents: agentNames,"));
  EXPECT_TRUE(Has(multi.wiring, "window.__kestalClients = clients;"));
  // Every line of the wiring sits inside the frame function.
  for (const auto& line : {single.wiring, multi.wiring}) {
    EXPECT_EQ(line.rfind("  const agentNames", 0), 0u);
  }
  // The second argument of renderAgentBlock turns on the guard for a missing client. With one
  // agent the guard is left out; with several, the click handler throws an error naming the agent
  // that has no client.
  EXPECT_FALSE(Has(renderAgentBlock(Card("a"), false), "no signed-in client for"));
  EXPECT_TRUE(Has(renderAgentBlock(Card("a"), true),
                  "throw new Error('no signed-in client for ' + \"a\");"));
}

// Each case pairs code that must appear with a word that belongs to another branch, so a renderer
// that emitted two branches at once would fail as well.
TEST(RenderSendMessage, TaskKindsPickTheMessage) {
  struct Case {
    std::vector<std::string> kinds;
    std::string want;
    std::string absent;
  };
  // A pipe-only card reads the duration unconditionally and has no toggle. A card with both kinds
  // decides from the checkbox when the message is built, so `asPipe` appears. An empty list is
  // treated as request-only and must not mention a duration at all.
  const Case cases[] = {
      {{"pipe"},
       "const duration = readPipeDuration(document.getElementById(\"duration-x\"));\n"
       "const session = await client.sendMessage({ agentName: \"x\", taskKind: \"pipe\", "
       "duration, requestParts });\n",
       "asPipe"},
      {{"request", "pipe"},
       "const asPipe = document.getElementById(\"pipe-toggle-x\").checked;\n"
       "const message = { agentName: \"x\", taskKind: asPipe ? \"pipe\" : \"request\", "
       "requestParts };\n",
       "Pipe-only"},
      {{},
       "const session = await client.sendMessage({ agentName: \"x\", taskKind: \"request\", "
       "requestParts });\n",
       "duration"},
  };
  for (const auto& c : cases) {
    const std::string code = renderSendMessage(Card("x", c.kinds));
    EXPECT_TRUE(Has(code, c.want)) << code;
    EXPECT_FALSE(Has(code, c.absent)) << code;
  }
  // The upper bound of 43200 minutes is 30 days (43200 / 60 / 24). The page's duration field
  // carries the same 1 to 43200 range, so the two have to change together.
  EXPECT_TRUE(Has(renderSendMessage(Card("x", {"pipe"})),
                  "// Pipe-only agent: taskKind 'pipe' requires a duration in MINUTES "
                  "(1–43200).\n"));
}

TEST(RenderInputBlock, EachClassGetsItsWiring) {
  InputDecl required = Input("img", "image/png");
  required.required = true;
  const std::string file_required = renderInputBlock("a", 2, required);
  EXPECT_TRUE(Has(file_required, "const fileEl_2 = document.getElementById(\"input-a-img\");"));
  EXPECT_TRUE(Has(file_required, "throw new Error('input ' + \"img\" + ': no file selected');"));
  EXPECT_TRUE(Has(file_required, "contentType: file_2.type || \"image/png\" });"));
  EXPECT_FALSE(Has(file_required, "TODO"));  // file inputs need no schema
  // Without `required`, the same file input must not throw when nothing is selected.
  EXPECT_FALSE(Has(renderInputBlock("a", 2, Input("img", "image/png")), "no file selected"));

  const std::string text = renderInputBlock("a", 0, Input("q", "text/plain", "", "{}"));
  EXPECT_EQ(text,
            "// input \"q\" is text-class (text/plain) — wire shape is\n"
            "// { partId, text: <raw string> } per SDK_CONTRACT §8.6.2g.\n"
            "const ta_0 = document.getElementById(\"input-a-q\");\n"
            "requestParts.push({ partId: \"q\", text: ta_0.value });\n");

  const std::string form = renderInputBlock("a", 1, Input("cfg", "application/json"));
  EXPECT_TRUE(Has(form, "is form-class (application/json)"));
  EXPECT_TRUE(Has(form, "throw new Error('input ' + \"cfg\" + ': invalid JSON: ' + err.message);"));
  EXPECT_TRUE(Has(form,
                  "// TODO: agent did not declare a schema for input \"cfg\". Replace the\n"
                  "//       textarea default with whatever your handler accepts.\n"));

  const std::string custom = renderInputBlock("a", 3, Input("odd", "application/x-custom"));
  EXPECT_TRUE(Has(custom,
                  "// TODO: input \"odd\" has unrecognized contentType "
                  "\"application/x-custom\".\n"));
  EXPECT_TRUE(Has(custom, "JSON.parse(ta_3.value);"));

  // Without an id there is no element to look up and no partId to send, so the block shrinks to a
  // single comment line.
  EXPECT_EQ(renderInputBlock("a", 0, Input("", "text/plain")),
            "// TODO: input declared without an id; skipping.\n");

  // A line break in an id: escaped in the quoted comment and in code, never raw.
  const std::string broken = renderInputBlock("a", 0, Input("x\ny", "text/plain"));
  // In these C++ literals `\\n` is a backslash followed by n, while the last check looks for a
  // real line break. A raw break would end the `//` comment early and leave the rest of the id as
  // code, or split a JavaScript string literal.
  EXPECT_TRUE(Has(broken, "// input \"x\\ny\" is text-class"));
  EXPECT_TRUE(Has(broken, "partId: \"x\\ny\""));
  EXPECT_FALSE(Has(broken, "x\ny"));
}

// The number of outputs decides the shape: none dispatches on the artifact's own MIME type, one is
// rendered directly without a switch, and several get a switch.
TEST(RenderOutputs, CasesUpToTheCeilingThenDefaultAndTodo) {
  const std::string none = renderOutputDispatch({});
  EXPECT_TRUE(Has(none, "renderArtifactByMime(bytes, event.artifactRef.mimeType, outputEl);"));
  EXPECT_FALSE(Has(none, "switch"));

  const std::string one = renderOutputDispatch({Output("r", "text/plain", true)});
  EXPECT_FALSE(Has(one, "switch"));
  EXPECT_TRUE(Has(one,
                  "  // === Output: \"r\" (text/plain, guaranteed=true) ===\n"
                  "  outputEl.append(new TextDecoder().decode(bytes));\n"));

  const std::string four = renderOutputDispatch(
      {Output("a", "text/plain"), Output("b", ""), Output("c", "image/png"), Output("d", "x/y")});
  EXPECT_EQ(Count(four, "    case \""), 3u);
  EXPECT_TRUE(Has(four, "    case \"c\": {\n"));
  EXPECT_FALSE(Has(four, "case \"d\""));
  EXPECT_TRUE(Has(four, "    default:\n"));
  EXPECT_TRUE(Has(four,
                  "// TODO: card declares additional outputs beyond the generator's\n"
                  "//       complexity ceiling. Add cases manually:\n"
                  "//   - d (x/y)\n"));
  // An output without a content type still gets its case; only its heading falls back to
  // "unknown".
  EXPECT_TRUE(Has(four, "// === Output: \"b\" (unknown, guaranteed=false) ==="));
}

// Whole strings are compared, so these cases fix the exact generated code. A "+json" suffix counts
// as JSON, images become an `img` element, and anything that cannot be shown inline becomes a
// download link. The PDF blob carries its type, while the unrecognized one is built without a
// type.
TEST(RenderOutputCase, ContentTypeChoosesTheRendering) {
  const std::string json =
      "outputEl.append(JSON.stringify(JSON.parse(new TextDecoder().decode(bytes)), null, 2));\n";
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", json},
      {"application/ld+json", json},
      {"text/plain", "outputEl.append(new TextDecoder().decode(bytes));\n"},
      {"image/png",
       "const blob = new Blob([bytes], { type: \"image/png\" });\n"
       "const img = document.createElement('img');\n"
       "img.className = 'output';\n"
       "img.src = URL.createObjectURL(blob);\n"
       "outputEl.append(img);\n"},
      {"application/pdf",
       "// TODO: output \"o\" is application/pdf. Rendered as a download link;\n"
       "//       replace with whatever your UI needs.\n"
       "const blob = new Blob([bytes], { type: \"application/pdf\" });\n"
       "const link = document.createElement('a');\n"
       "link.href = URL.createObjectURL(blob);\n"
       "link.download = \"o\";\n"
       "link.textContent = 'Download ' + \"o\";\n"
       "outputEl.append(link);\n"},
      {"application/x-custom",
       "// TODO: output \"o\" has unrecognized contentType \"application/x-custom\". Rendered as "
       "download.\n"
       "const blob = new Blob([bytes]);\n"
       "const link = document.createElement('a');\n"
       "link.href = URL.createObjectURL(blob);\n"
       "link.download = \"o\";\n"
       "link.textContent = 'Download ' + \"o\";\n"
       "outputEl.append(link);\n"},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(renderOutputCase("o", type), want) << type;
  }
  // An empty type takes the unrecognized path and is quoted as "", unlike the section headings,
  // which print "unknown".
  EXPECT_TRUE(Has(renderOutputCase("o", ""), "has unrecognized contentType \"\"."));
}

TEST(RenderStreamConsumers, FirstTwoOutboundByNameThenTodos) {
  std::map<std::string, StreamDecl> streams;
  streams["c"] = StreamDecl{"outbound", "events", "", ""};
  streams["a"] = StreamDecl{"outbound", "bytes", "", "shared"};
  streams["b"] = StreamDecl{"outbound", "events", "", ""};
  streams["in"] = StreamDecl{"bidirectional", "events", "", ""};
  streams["w"] = StreamDecl{"sideways", "events", "", ""};
  const std::string code = renderStreamConsumers(streams);
  // Counting the call, rather than just finding it, shows that "c" got no third consumer.
  EXPECT_EQ(Count(code, "session.onStream("), 2u);
  EXPECT_LT(code.find("// === Stream: \"a\" (bytes, outbound) ==="),
            code.find("// === Stream: \"b\" (events, outbound) ==="));
  // The encoding chooses the loop: "bytes" reads chunks from `stream.bytes()`, "events" reads from
  // `stream.events()`. Only "a" is declared with "shared", so its note must appear exactly once.
  EXPECT_TRUE(Has(code, "declaredStream !== \"a\""));
  EXPECT_TRUE(Has(code, "for await (const chunk of stream.bytes())"));
  EXPECT_TRUE(Has(code, "for await (const ev of stream.events())"));
  EXPECT_EQ(Count(code, "// Note: shared-affinity stream"), 1u);
  EXPECT_TRUE(Has(code,
                  "// TODO: card declares additional outbound stream \"c\" (events); "
                  "generator\n"));
  EXPECT_TRUE(Has(code, "// TODO: agent declares an bidirectional stream \"in\" (events).\n"));
  EXPECT_TRUE(Has(code, "// TODO: stream \"w\" has unrecognized direction \"sideways\".\n"));
  EXPECT_EQ(renderStreamConsumers({}), "");
}

// Seven inputs, in0 to in6, exceed the limit of five by two. Variables are numbered from zero, so
// `ta_4` is the last one wired, and in5 and in6 are only listed.
TEST(RenderAgentBlock, WiresFiveInputsAndListsTheRest) {
  AgentCard c = Card("big");
  for (int i = 0; i < 7; ++i) {
    c.inputs.push_back(Input("in" + std::to_string(i), "text/plain", "", "{}"));
  }
  const std::string block = renderAgentBlock(c, false);
  EXPECT_TRUE(Has(block, "const ta_4 = "));
  EXPECT_FALSE(Has(block, "const ta_5 = "));
  EXPECT_TRUE(Has(block,
                  "      // TODO: card declares additional inputs beyond the generator's\n"
                  "      //       complexity ceiling. Wire these manually:\n"
                  "      //   - in5 (text/plain)\n"
                  "      //   - in6 (text/plain)\n"));
  EXPECT_EQ(block.rfind("  // === Agent: big ===\n"
                        "  document.getElementById(\"send-big\").addEventListener('click', async "
                        "() => {\n",
                        0),
            0u);
  // A card without streams must not leave an unused stream element lookup in the handler.
  EXPECT_FALSE(Has(block, "streamEl"));
  // The page has to stop at the same input as the script. A control past the limit would never be
  // sent, and wiring without a control would look up an element that does not exist.
  const std::string page = renderAgentSection(c);
  EXPECT_TRUE(Has(page, "id=\"input-big-in4\""));
  EXPECT_FALSE(Has(page, "id=\"input-big-in5\""));
}

// Up to three names are joined with " + "; from four on only the count is shown, which keeps the
// title short. An empty list still yields a usable title.
TEST(PageTitle, ByNumberOfAgents) {
  EXPECT_EQ(buildPageTitle({}), "Kestal embed page");
  EXPECT_EQ(buildPageTitle({Card("a")}), "a");
  EXPECT_EQ(buildPageTitle({Card("a"), Card("b"), Card("c")}), "a + b + c");
  EXPECT_EQ(buildPageTitle({Card("a"), Card("b"), Card("c"), Card("d")}), "4 agents");
}

// `as_json` is true for textareas whose content is parsed as JSON and false for plain text. It
// decides whether a string keeps its quotes and whether the last fallback is "{}" or an empty
// string.
TEST(DefaultInputValue, ExampleThenSchemaDefaultThenEmpty) {
  struct Case {
    InputDecl input;
    bool as_json;
    std::string want;
  };
  // The example "hello" loses its quotes as text but keeps them as JSON. As JSON, an object is
  // re-indented with sorted keys and escaped angle brackets; as text it stays as written. Only a
  // top-level schema default counts: the one nested under "properties" is ignored, so those cases
  // fall through to "{}" or "". An example that is not valid JSON is passed on unchanged.
  const Case cases[] = {
      {Input("i", "", R"("hello")"), false, "hello"},
      {Input("i", "", R"("hello")"), true, "\"hello\""},
      {Input("i", "", R"({"b": 1, "a": "<x>"})"), true,
       "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}"},
      {Input("i", "", R"({"b": 1})"), false, R"({"b": 1})"},
      {Input("i", "", "", R"({"default": "dflt", "properties": {"x": {"default": 1}}})"), false,
       "dflt"},
      {Input("i", "", "", R"({"properties": {"x": {"default": 1}}})"), true, "{}"},
      {Input("i", "", "", R"({"properties": {"x": {"default": 1}}})"), false, ""},
      {Input("i", "", "not json"), true, "not json"},
      {Input("i", ""), true, "{}"},
      {Input("i", ""), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultInputValue(c.input, c.as_json), c.want)
        << c.input.example << " | " << c.input.schema;
  }
  // A missing schema and one that is not an object both give "", the same answer as having no
  // default, so the caller needs no error path. Any other default comes back as JSON text.
  EXPECT_EQ(schemaDefault(""), "");
  EXPECT_EQ(schemaDefault("[1]"), "");
  EXPECT_EQ(schemaDefault(R"({"default": [1, 2]})"), "[1, 2]");
}

// Covers a card with both task kinds and one input of each control type, so the toggle and the
// duration field must both appear.
TEST(RenderAgentSection, ControlsByClassAndPipeControls) {
  AgentCard c = Card("s", {"request", "pipe"});
  // The raw literal holds a JSON string with an escaped `\n`. Decoding turns it into a real line
  // break, which is why the expected textarea spans two lines.
  InputDecl described = Input("q", "text/plain", R"("line1\nline2")");
  described.description = "Query <b>";
  c.inputs = {described, Input("f", "image/png"), Input("o", "application/x-custom")};
  const std::string html = renderAgentSection(c);
  EXPECT_TRUE(Has(html,
                  "    <section class=\"agent-section\" id=\"section-s\" hidden>\n"
                  "      <h2>s</h2>\n"
                  "      <label for=\"input-s-q\">q — Query &lt;b&gt;</label>\n"
                  "      <textarea id=\"input-s-q\" rows=\"4\">line1\nline2</textarea>\n"));
  EXPECT_TRUE(Has(html, "<input type=\"file\" id=\"input-s-f\" accept=\"image/png\" />"));
  // The unrecognized type is parsed as JSON by the script, so its textarea starts with "{}", which
  // parses without edits.
  EXPECT_TRUE(Has(html, "<textarea id=\"input-s-o\" rows=\"4\">{}</textarea>"));
  EXPECT_TRUE(Has(html, "<input type=\"checkbox\" id=\"pipe-toggle-s\" /> Run as a pipe session"));
  EXPECT_TRUE(Has(html, "id=\"duration-s\" min=\"1\" max=\"43200\" value=\"30\""));
  // No outputs: the output area stays (errors go there) but without its label.
  EXPECT_FALSE(Has(html, "<label>Output</label>"));
  EXPECT_TRUE(Has(html, "<pre class=\"output\" id=\"output-s\"></pre>"));

  // A pipe-only agent offers no choice, so the toggle disappears but the duration stays. A
  // request-only agent gets neither, and the function returns an empty string.
  EXPECT_FALSE(Has(renderPipeControls(Card("p", {"pipe"})), "pipe-toggle"));
  EXPECT_TRUE(Has(renderPipeControls(Card("p", {"pipe"})), "id=\"duration-p\""));
  EXPECT_EQ(renderPipeControls(Card("p", {"request"})), "");
}

// The asset URL is placed in a JavaScript string inside an HTML script element. A raw quote would
// end the string and a raw closing tag would end the element, so the quote, angle brackets and
// slashes must all be escaped.
TEST(RenderIndexHTML, ScriptStringsAndTitleAreEscaped) {
  auto html = renderIndexHTML({Card("a")}, "0.1.0", "https://cdn.example/x'</script>");
  ASSERT_TRUE(html.has_value()) << html.error().what();
  EXPECT_TRUE(Has(*html, "'https:\\/\\/cdn.example\\/x\\u0027\\u003c\\/script\\u003e'"));
  EXPECT_TRUE(Has(*html, "'/embed/auth.' + '0.1.0' + '.min.js'"));
  EXPECT_TRUE(Has(*html, "<title>a</title>"));
  // An unescaped closing tag from the URL would raise this count to four.
  EXPECT_EQ(Count(*html, "</script>"), 3u);  // the dev script, the loader, app.js
}

// The README repeats the init command with one --agent flag per card, so it can be run again as
// printed. Without a project name, the heading falls back to the agent names joined with "+".
TEST(Readme, CommandAndAgentList) {
  auto readme = renderReadme({Card("a"), Card("b")}, "proj");
  ASSERT_TRUE(readme.has_value());
  EXPECT_TRUE(Has(*readme, "# proj — webapp scaffold\n"));
  EXPECT_TRUE(Has(*readme, "`kestal init proj --mode webapp --agent a --agent b`"));
  EXPECT_TRUE(Has(*readme, "bridge for `a` and `b`:"));
  auto unnamed = renderReadme({Card("a"), Card("b")}, "");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(Has(*unnamed, "# a+b — webapp scaffold\n"));

  // The separator depends on the length: two names are joined by "and" alone, as in the bridge
  // sentence above, while three or more also take a comma before "and".
  EXPECT_EQ(humanList({}), "");
  EXPECT_EQ(humanList({"a"}), "`a`");
  EXPECT_EQ(humanList({"a", "b", "c"}), "`a`, `b`, and `c`");
}

// The title and README accept an empty list or are tested with cards, but the complete generator
// reports an error when there is nothing to call.
TEST(GenerateApp, NeedsACard) {
  auto app = GenerateApp({}, "p", "0.1.0", "https://a", "https://b", "2025-01-01");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().what(), std::string("GenerateApp: at least one card required"));
}

// Runs the whole path through Project, with the mode in the config selecting the web-app files.
// Cards are passed in the same order as `config.Agents`.
TEST(ScaffoldWebapp, WritesTheProjectFiles) {
  testing::TempDir tmp;
  Config config;
  config.Mode = "webapp";
  config.Name = "shop";
  config.Agents = {"a", "b"};
  config.KestalBaseURL = "https://assets.example";
  const auto dir = tmp.path() / "shop";
  ASSERT_TRUE(Project(dir, {Card("a"), Card("b")}, config).has_value());
  EXPECT_EQ(Slurp(dir / "kestal.config.json"),
            "{\n  \"templateVersion\": \"1.0.0\",\n  \"agents\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"backendBaseUrl\": \"https://assets.example\"\n}\n");
  // The stylesheet is copied from the embedded template without substitutions, so the file must
  // match it byte for byte.
  EXPECT_EQ(Slurp(dir / "web" / "styles.css"), *readEmbedTemplate("templates/embed/styles.css"));
  EXPECT_TRUE(Has(Slurp(dir / "web" / "app.js"), "signInAndGetClients"));
  EXPECT_TRUE(Has(Slurp(dir / "web" / "index.html"), "<title>a + b</title>"));
  EXPECT_TRUE(Has(Slurp(dir / "README.md"), "--agent a --agent b"));
  for (const char* f : {"web/index.html", "web/app.js", "web/styles.css", "README.md"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0) << f;
    // `st_mode` also holds the file type, so the mask keeps only the permission bits: owner read
    // and write, everyone else read.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
}

// Each case must fail before anything reaches the disk, which is why the project directory is
// checked after every call. One Config is reused, with only its agent list replaced.
TEST(ScaffoldWebapp, RefusesBadInputBeforeWriting) {
  testing::TempDir tmp;
  Config config;
  config.Mode = "webapp";
  config.Name = "p";
  struct Case {
    std::vector<std::string> agents;
    std::vector<AgentCard> cards;
    std::string want;
  };
  // The cases cover an empty agent list, fewer cards than agents, a namespaced name, and a card
  // whose name differs from the agent in the same position. In the last one the quote inside the
  // name is escaped in the message, so the quoted part stays readable.
  const Case cases[] = {
      {{}, {}, "at least one agent is required for --mode webapp"},
      {{"a", "b"}, {Card("a")}, "scaffoldWebapp: expected 2 cards, got 1"},
      {{"acme/tr"},
       {Card("acme/tr")},
       "use the bare agent name (e.g. 'translator'), not the namespaced form (e.g. "
       "'acme/translator'); got \"acme/tr\""},
      {{"a"},
       {Card("a\"><script>")},
       "scaffoldWebapp: cards[0] is for \"a\\\"><script>\", "
       "expected \"a\""},
  };
  for (const auto& c : cases) {
    config.Agents = c.agents;
    auto r = Project(tmp.path() / "p", c.cards, config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "p"));
  }
}

}  // namespace
}  // namespace kestal::scaffold
