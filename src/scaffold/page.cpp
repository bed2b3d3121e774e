// The page and the README. Card text reaches the page only HTML-escaped; agent names
// are bare names (checked before generation) and go into ids as they are.
#include "scaffold/page.h"

#include <nlohmann/json.hpp>

#include "card/content_type.h"
#include "scaffold/app_js.h"
#include "scaffold/escape.h"
#include "scaffold/scaffold.h"
#include "scaffold/template.h"
#include "support/json.h"
#include "support/json_raw.h"
#include "support/strings.h"

namespace kestal::scaffold {
namespace {

// Deep enough for any real example, shallow enough that re-writing cannot exhaust the stack.
constexpr size_t kMaxExampleDepth = 128;

// The indentation of a section's content.
constexpr char kPad[] = "      ";

// An example or default as a control shows it.
std::string controlText(std::string_view raw, bool as_json) {
  // A JSON control keeps the quotes around a string, as its content must stay valid JSON.
  // Otherwise a JSON string is unwrapped, so "hi" shows as hi, while 42 or text that is not JSON
  // is shown as given.
  if (as_json) {
    return prettyJSON(raw);
  }
  auto parsed = support::ParseJsonLimited(raw, kMaxExampleDepth);
  if (parsed && parsed->is_string()) {
    return parsed->get<std::string>();
  }
  return std::string(raw);
}

std::vector<std::string> agentNames(const std::vector<card::AgentCard>& cards) {
  std::vector<std::string> names;
  names.reserve(cards.size());
  for (const auto& card : cards) {
    names.push_back(card.agent_name);
  }
  return names;
}

// Executes an embedded text template whose fields all come from `fields`.
Expected<std::string> renderEmbedded(
    std::string_view path, std::string_view name, std::string_view file,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  KESTAL_TRY_ASSIGN(const std::string text, readEmbedTemplate(path), "");
  KESTAL_TRY_ASSIGN(const TextTemplate tmpl, TextTemplate::Parse(std::string(name), text),
                    "parse " + std::string(file));
  std::string out;
  KESTAL_TRY(tmpl.Execute(
                 [&](std::string_view field) -> Expected<std::string> {
                   // The first matching key wins. A placeholder without an entry makes the
                   // rendering fail instead of leaving a gap in the output.
                   for (const auto& [key, value] : fields) {
                     if (key == field) {
                       return value;
                     }
                   }
                   return Fail("can't evaluate field " + std::string(field));
                 },
                 out),
             "execute " + std::string(file));
  return out;
}

}  // namespace

// Parsing and writing again normalizes the layout. Text that is invalid or nested beyond
// kMaxExampleDepth comes back unchanged, so the control still shows what the card holds.
std::string prettyJSON(std::string_view raw) {
  auto parsed = support::ParseJsonLimited(raw, kMaxExampleDepth);
  if (!parsed) {
    return std::string(raw);
  }
  return support::WriteJson(*parsed);
}

std::string schemaDefault(std::string_view schema) {
  if (schema.empty()) {
    return "";
  }
  auto parsed = support::ParseJsonLimited(schema, kMaxExampleDepth);
  if (!parsed || !parsed->is_object() || !parsed->contains("default")) {
    return "";
  }
  // Parsing only proved that the key exists; the result is cut from the source text, so a default
  // of 1.0 stays 1.0. An empty string comes back as two quote characters, which defaultInputValue
  // still counts as a default.
  const auto raw = support::RawJsonAt(schema, {std::string("default")});
  return raw ? std::string(*raw) : std::string();
}

// The choice depends on the raw text being empty, not the shown value: an example of two quote
// characters is used and leaves a text control blank, whatever the schema says.
std::string defaultInputValue(const card::InputDecl& input, bool as_json) {
  if (!input.example.empty()) {
    return controlText(input.example, as_json);
  }
  const std::string fallback = schemaDefault(input.schema);
  if (!fallback.empty()) {
    return controlText(fallback, as_json);
  }
  return as_json ? "{}" : "";
}

// Up to three names are joined, as in "a + b + c"; four cards give "4 agents". The result is not
// escaped yet; renderIndexHTML does that.
std::string buildPageTitle(const std::vector<card::AgentCard>& cards) {
  if (cards.empty()) {
    return "Kestal embed page";
  }
  if (cards.size() == 1) {
    return cards.front().agent_name;
  }
  if (cards.size() <= 3) {
    return support::Join(agentNames(cards), " + ");
  }
  return std::to_string(cards.size()) + " agents";
}

// The class of the content type picks the control: "file" gives a file picker without a default,
// "text" a textarea with plain text, and any other class a textarea with formatted JSON.
std::string renderInputControl(std::string_view agent, const card::InputDecl& input) {
  const std::string id = "input-" + std::string(agent) + "-" + htmlEscape(input.id);
  std::string label = input.id;
  if (!input.description.empty()) {
    label += " — " + input.description;
  }
  std::string out =
      std::string(kPad) + "<label for=\"" + id + "\">" + htmlEscape(label) + "</label>\n" + kPad;
  const std::string kind = card::ClassifyContentType(input.content_type);
  if (kind == "file") {
    return out + "<input type=\"file\" id=\"" + id + "\" accept=\"" +
           htmlEscape(input.content_type) + "\" />\n";
  }
  return out + "<textarea id=\"" + id + "\" rows=\"4\">" +
         htmlEscape(defaultInputValue(input, kind != "text")) + "</textarea>\n";
}

// A card without the pipe kind gets no controls here. The checkbox appears only beside the request
// kind, as otherwise there is no choice to make. The upper limit of 43200 minutes equals 30 days.
std::string renderPipeControls(const card::AgentCard& card) {
  if (!hasTaskKind(card, "pipe")) {
    return "";
  }
  const std::string& name = card.agent_name;
  std::string out;
  if (hasTaskKind(card, "request")) {
    out += std::string(kPad) +
           "<label class=\"pipe-toggle\"><input type=\"checkbox\" id=\"pipe-toggle-" + name +
           "\" /> Run as a pipe session</label>\n";
  }
  out += std::string(kPad) + "<label for=\"duration-" + name +
         "\">Duration (minutes, 1–43200)</label>\n" + std::string(kPad) +
         "<input type=\"number\" class=\"duration\" id=\"duration-" + name +
         "\" min=\"1\" max=\"43200\" value=\"30\" />\n";
  return out;
}

// The ids carry the agent's name, which keeps the sections of several agents apart on one page.
// Each section starts hidden.
std::string renderAgentSection(const card::AgentCard& card) {
  const std::string& name = card.agent_name;
  const std::string pad(kPad);
  // Each control indents its own lines: a textarea's default text must stay as it is.
  std::string out = "    <section class=\"agent-section\" id=\"section-" + name + "\" hidden>\n" +
                    pad + "<h2>" + htmlEscape(name) + "</h2>\n";
  // Stops at the same limit as the wiring in app.js, so a sixth input gets no control that nothing
  // would read.
  for (size_t i = 0; i < card.inputs.size() && i < kMaxWiredInputs; ++i) {
    out += renderInputControl(name, card.inputs[i]);
  }
  out += renderPipeControls(card);
  out += pad + "<button id=\"send-" + name + "\" type=\"button\">Send</button>\n";
  if (!card.outputs.empty()) {
    out += pad + "<label>Output</label>\n";
  }
  out += pad + "<pre class=\"output\" id=\"output-" + name + "\"></pre>\n";
  if (hasOutboundStream(card)) {
    out += pad + "<label>Stream</label>\n" + pad + "<pre class=\"stream\" id=\"stream-" + name +
           "\"></pre>\n";
  }
  return out + "    </section>\n";
}

Expected<std::string> renderIndexHTML(const std::vector<card::AgentCard>& cards,
                                      std::string_view widget_version,
                                      std::string_view asset_base_url) {
  std::string sections;
  for (const auto& card : cards) {
    sections += renderAgentSection(card);
  }
  // Each section ends with a newline; trimming the tail leaves it to the template whether a line
  // break follows.
  while (!sections.empty() && sections.back() == '\n') {
    sections.pop_back();
  }
  // The title is escaped for HTML, the URL and version for a script string. AgentSections goes in
  // as it is, because its card text was escaped while the sections were built; escaping it again
  // would show the tags as text.
  return renderEmbedded("templates/embed/index.html.base.tmpl", "index.html",
                        "index.html.base.tmpl",
                        {{"PageTitle", htmlEscape(buildPageTitle(cards))},
                         {"KestalAssetBaseUrl", jsStringEscape(asset_base_url)},
                         {"WidgetVersion", jsStringEscape(widget_version)},
                         {"AgentSections", sections}});
}

std::string humanList(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) {
    quoted.push_back("`" + name + "`");
  }
  switch (quoted.size()) {
    case 0:
      return "";
    case 1:
      return quoted.front();
    case 2:
      return quoted[0] + " and " + quoted[1];
    default: {
      // A copy, because pop_back destroys the element. The remaining names are joined with commas
      // before this one is added.
      const std::string last = quoted.back();
      quoted.pop_back();
      return support::Join(quoted, ", ") + ", and " + last;
    }
  }
}

Expected<std::string> renderReadme(const std::vector<card::AgentCard>& cards,
                                   std::string_view project_name) {
  const std::vector<std::string> names = agentNames(cards);
  std::string flags;
  for (const auto& name : names) {
    // Every flag brings its own leading space, so two agents give " --agent a --agent b".
    flags += " --agent " + name;
  }
  return renderEmbedded("templates/embed/README.md.tmpl", "README.md", "README.md.tmpl",
                        {{"ProjectName", project_name.empty() ? support::Join(names, "+")
                                                              : std::string(project_name)},
                         {"AgentFlags", flags},
                         {"AgentList", humanList(names)}});
}

}  // namespace kestal::scaffold
