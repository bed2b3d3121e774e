// Tests of the field-substitution templates and the Config field lookup.
#include "scaffold/template.h"

#include <gtest/gtest.h>

#include "scaffold/config.h"

namespace kestal::scaffold {
namespace {

// Checks template parsing and rendering against real Config fields, along with agent-name
// validation and the config defaults. Rendering tests go through this helper, which parses under
// the name "out.txt" and resolves fields with ConfigField. It hands back the output even when
// rendering fails, so a test can see how far it got; a parse error returns earlier and leaves
// `partial` untouched. Parse-error tests call the parser directly under another name.
Expected<std::string> Render(std::string_view text, const Config& config, std::string* partial) {
  KESTAL_TRY_ASSIGN(TextTemplate t, TextTemplate::Parse("out.txt", text), "");
  std::string out;
  auto r = t.Execute([&](std::string_view f) { return ConfigField(config, f); }, out);
  if (partial != nullptr) {
    *partial = out;
  }
  if (!r) {
    return Fail(r.error());
  }
  return out;
}

TEST(TextTemplate, SubstitutesFieldsAsPlainText) {
  Config c = DefaultConfig();
  c.Name = "echo_bot";
  c.Description = "Says \"hi\" & <bye>";
  c.TaskKinds = {"request", "pipe"};
  c.Streaming = true;
  struct Case {
    std::string text;
    std::string want;
  };
  // Braces that don't form "{{" and a stray "}}" are literal text. Quotes and markup pass through
  // unescaped, booleans print as words, and a list prints in brackets with spaces between its
  // items.
  const Case cases[] = {
      {"no actions at all { } }}", "no actions at all { } }}"},
      {"name = \"{{.Name}}\"", "name = \"echo_bot\""},
      {"{{ .Name }}-{{.Name}}", "echo_bot-echo_bot"},
      {"d = \"{{.Description}}\"", "d = \"Says \"hi\" & <bye>\""},
      {"{{.Concurrency}} {{.ExpectedInstances}} {{.Streaming}} {{.Docker}} {{.TaskKinds}}",
       "1 1 true false [request pipe]"},
      {"{{.Language}}/{{.Mode}}", "python/provider"},
      {"", ""},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.text);
    auto got = Render(c2.text, c, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c2.want);
  }
}

TEST(TextTemplate, UnknownFieldIsAnExecutionErrorAfterTheTextBeforeIt) {
  Config c;
  c.Name = "a";
  std::string partial;
  // The unknown field is on the second line after the nine bytes of "line two ", hence 2:9 in the
  // message. The valid field before it shows that rendering had already begun.
  auto got = Render("x {{.Name}}\nline two {{.Nope}} tail", c, &partial);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(),
            "template: out.txt:2:9: executing \"out.txt\" at <.Nope>: can't evaluate field Nope "
            "in type scaffold.Config");
  // Text after the failing field, here " tail", must not be appended.
  EXPECT_EQ(partial, "x a\nline two ");
}

TEST(TextTemplate, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb {{.Name", "template: t.tmpl:2: unclosed action"},
      {"{{if .Name}}x{{end}}",
       "template: t.tmpl:1: unsupported action \"{{if .Name}}\" (only field substitution such as "
       "{{.Name}} is supported)"},
      {"{{.}}",
       "template: t.tmpl:1: unsupported action \"{{.}}\" (only field substitution such as "
       "{{.Name}} is supported)"},
      {"{{.A.B}}",
       "template: t.tmpl:1: unsupported action \"{{.A.B}}\" (only field substitution such as "
       "{{.Name}} is supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("t.tmpl", c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().what(), c.want);
  }
}

TEST(ValidateAgentName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A lone underscore is enough for a valid name, but an empty one is not. "café" fails because
  // its last letter is outside ASCII.
  const Case cases[] = {
      {"my_agent", true},  {"A1_b2", true},   {"_", true},     {"", false},    {"my-agent", false},
      {"my agent", false}, {"acme/x", false}, {"café", false}, {"x.y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateAgentName(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().what(),
                "agentName must contain only alphanumeric characters and underscores");
    }
  }
}

TEST(DefaultConfig, PythonProviderWithOneInstance) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.Language, "python");
  EXPECT_EQ(c.Mode, "provider");
  EXPECT_EQ(c.Concurrency, 1);
  EXPECT_EQ(c.ExpectedInstances, 1);
  // The name stays empty by default although ValidateAgentName refuses an empty name, so a caller
  // has to supply one.
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Description, "");
  EXPECT_FALSE(c.Streaming);
  EXPECT_FALSE(c.Docker);
  EXPECT_TRUE(c.TaskKinds.empty());
  EXPECT_TRUE(c.Agents.empty());
}

}  // namespace
}  // namespace kestal::scaffold
