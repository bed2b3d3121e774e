// Defaults, name rules and field lookup of the scaffold Config.
#include "scaffold/config.h"

#include "support/strings.h"

namespace kestal::scaffold {
namespace {

// Only ASCII ranges pass, whatever the locale; the bytes of a multi-byte UTF-8 character fail.
bool IsAgentNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string FormatBool(bool v) { return v ? "true" : "false"; }

// Lists print as "[a b]", the way the template language shows a slice.
std::string FormatList(const std::vector<std::string>& v) {
  // An empty list gives "[]", and the two kinds request and pipe give "[request pipe]".
  return "[" + support::Join(v, " ") + "]";
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Language = "python";
  c.Mode = "provider";
  c.Concurrency = 1;
  c.ExpectedInstances = 1;
  return c;
}

// The test for an empty name is needed because the loop alone would accept one. "my_agent1"
// passes; "my-agent" is refused for its hyphen.
Expected<void> ValidateAgentName(std::string_view name) {
  bool ok = !name.empty();
  for (const char c : name) {
    ok = ok && IsAgentNameChar(c);
  }
  if (!ok) {
    return Fail("agentName must contain only alphanumeric characters and underscores");
  }
  return {};
}

// Matches case-sensitively and returns the stored value without fallbacks, so an empty DisplayName
// stays empty here, although AgentCardText puts Name in its place. A new Config field needs its
// own branch, or a template that uses it fails in writeTemplate.
Expected<std::string> ConfigField(const Config& c, std::string_view field) {
  if (field == "Name") {
    return c.Name;
  }
  if (field == "DisplayName") {
    return c.DisplayName;
  }
  if (field == "Description") {
    return c.Description;
  }
  if (field == "Language") {
    return c.Language;
  }
  if (field == "Mode") {
    return c.Mode;
  }
  if (field == "Concurrency") {
    return std::to_string(c.Concurrency);
  }
  if (field == "ExpectedInstances") {
    return std::to_string(c.ExpectedInstances);
  }
  if (field == "Streaming") {
    return FormatBool(c.Streaming);
  }
  if (field == "TaskKinds") {
    return FormatList(c.TaskKinds);
  }
  if (field == "Docker") {
    return FormatBool(c.Docker);
  }
  if (field == "Agents") {
    return FormatList(c.Agents);
  }
  if (field == "KestalBaseURL") {
    return c.KestalBaseURL;
  }
  if (field == "BackendBaseURL") {
    return c.BackendBaseURL;
  }
  return Fail("can't evaluate field " + std::string(field) + " in type scaffold.Config");
}

}  // namespace kestal::scaffold
