// kestal.config.json reading, writing and checking.
#include "project/kestal_config.h"

#include <set>

#include <nlohmann/json.hpp>

#include "deploy/target_name.h"
#include "file_limits.h"
#include "platform/resolve.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/url.h"

namespace kestal::project {
namespace {

// Moves a project record between JSON text and KestalConfig, and checks its values as a separate
// step. Load reads the file under a size limit, parses it and hands the document to FromJson,
// which refuses wrong JSON types but accepts bad values. Save goes the other way through Marshal
// and an atomic write. Neither calls Validate, so a caller that needs a checked record has to call
// it as well. Reading stops at the first error, while Validate gathers its findings field by field
// and joins them into one message.
constexpr size_t kMaxAgents = 25;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-zA-Z0-9_]+$
bool IsBareAgentName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// ^\d+\.\d+\.\d+$ with ASCII digits.
bool IsTemplateVersion(std::string_view version) {
  // The count is checked first, so "1.0" fails here with two parts, and the loop below only sees
  // three.
  const auto parts = support::Split(version, ".");
  if (parts.size() != 3) {
    return false;
  }
  for (const auto& part : parts) {
    if (part.empty()) {
      return false;
    }
    // Testing each character also catches trailing whitespace: "1.0.0\n" has three parts, but the
    // newline makes the last one fail.
    for (const char c : part) {
      if (!IsDigit(c)) {
        return false;
      }
    }
  }
  return true;
}

// A string field: absent or null leaves it empty; any other type is an error.
Expected<void> ReadString(const nlohmann::json& value, std::string_view what, std::string& into) {
  // Null returns without touching the target, so the field ends up empty only because callers pass
  // a string that is still empty.
  if (value.is_null()) {
    return {};
  }
  if (!value.is_string()) {
    return Fail(std::string(what) + ": cannot read a " + value.type_name() + " as a string");
  }
  into = value.get<std::string>();
  return {};
}

// A document that is just null gives a default record, as if each key were absent. Any other
// non-object is an error, and the first bad field ends the read.
Expected<KestalConfig> FromJson(const nlohmann::json& doc) {
  KestalConfig config;
  if (doc.is_null()) {
    return config;
  }
  if (!doc.is_object()) {
    return Fail(std::string("cannot read a ") + doc.type_name() + " as the project record");
  }
  // Returns a reference, so a missing key needs an object that outlives the call; the static null
  // serves for that. Absent and explicitly null keys then look the same to the code below.
  auto field = [&doc](const char* key) -> const nlohmann::json& {
    static const nlohmann::json kNull;
    const auto it = doc.find(key);
    return it == doc.end() ? kNull : *it;
  };
  KESTAL_TRY(ReadString(field("templateVersion"), "templateVersion", config.template_version), "");
  KESTAL_TRY(ReadString(field("deployTarget"), "deployTarget", config.deploy_target), "");
  KESTAL_TRY(ReadString(field("lastDeployedUrl"), "lastDeployedUrl", config.last_deployed_url), "");
  KESTAL_TRY(ReadString(field("backendBaseUrl"), "backendBaseUrl", config.backend_base_url), "");

  const auto& agents = field("agents");
  if (!agents.is_null()) {
    if (!agents.is_array()) {
      return Fail(std::string("agents: cannot read a ") + agents.type_name() + " as a list");
    }
    for (const auto& entry : agents) {
      std::string name;
      // A null entry in the list is not an error here: the name stays empty and is still added, so
      // [null] becomes one agent called "", which CheckAgents later rejects.
      KESTAL_TRY(ReadString(entry, "agents", name), "");
      config.agents.push_back(std::move(name));
    }
  }
  const auto& paths = field("agentCardPaths");
  if (!paths.is_null()) {
    if (!paths.is_object()) {
      return Fail(std::string("agentCardPaths: cannot read a ") + paths.type_name() + " as a map");
    }
    for (const auto& [name, path] : paths.items()) {
      // The index operator creates the map entry before the value is read, so a null path leaves
      // the name in the map with an empty path.
      KESTAL_TRY(ReadString(path, "agentCardPaths", config.agent_card_paths[name]), "");
    }
  }
  return config;
}

// Appends to findings instead of failing, so its messages land between those for the version and
// the deploy target. An oversized list is reported and its names are still checked.
void CheckAgents(const std::vector<std::string>& agents, std::vector<std::string>& findings) {
  if (agents.empty()) {
    findings.emplace_back("agents must contain at least one entry");
    return;
  }
  if (agents.size() > kMaxAgents) {
    findings.push_back("agents must contain at most 25 entries (got " +
                       std::to_string(agents.size()) + ")");
  }
  // The views point into the strings of agents, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (const auto& name : agents) {
    // The slash test comes first because the pattern test would refuse such a name too, with a
    // less specific message. Names that fail either test never reach the set, so "acme/x" listed
    // twice gives two slash findings and no duplicate finding.
    if (name.find('/') != std::string::npos) {
      findings.push_back("agent name " + support::Quote(name) +
                         " is invalid: agent name must be the bare agent name "
                         "(e.g. 'translator'), "
                         "not the namespaced form (e.g. 'acme/translator')");
    } else if (!IsBareAgentName(name)) {
      findings.push_back("agent name " + support::Quote(name) +
                         " is invalid: must match ^[a-zA-Z0-9_]+$ (bare agent "
                         "name, no slashes)");
    } else if (!seen.insert(name).second) {
      // Each repeat after the first gets its own finding: "a", "a", "a" yields two.
      findings.push_back("agent name " + support::Quote(name) +
                         " appears more than once; agents must be unique");
    }
  }
}

}  // namespace

Expected<KestalConfig> Load(const std::filesystem::path& path) {
  KESTAL_TRY_ASSIGN(const std::string text, support::ReadFile(path, file_limits::kProjectConfig),
                    "config: read " + path.string());
  KESTAL_TRY_ASSIGN(const nlohmann::json doc, support::ParseJson(text),
                    "config: parse " + path.string());
  // Wrong types carry the same "config: parse" prefix as broken JSON syntax.
  KESTAL_TRY_ASSIGN(KestalConfig config, FromJson(doc), "config: parse " + path.string());
  return config;
}

std::string Marshal(const KestalConfig& config) {
  // The ordered variant keeps insertion order, so the sequence of assignments below is the key
  // order in the file; the default json type would sort the keys.
  nlohmann::ordered_json out;
  out["templateVersion"] = config.template_version;
  // Written out as null because an empty vector would become []. FromJson turns null back into an
  // empty list.
  if (config.agents.empty()) {
    out["agents"] = nullptr;
  } else {
    out["agents"] = config.agents;
  }
  if (!config.deploy_target.empty()) {
    out["deployTarget"] = config.deploy_target;
  }
  if (!config.last_deployed_url.empty()) {
    out["lastDeployedUrl"] = config.last_deployed_url;
  }
  if (!config.agent_card_paths.empty()) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    for (const auto& [name, path] : config.agent_card_paths) {  // std::map: sorted keys
      paths[name] = path;
    }
    out["agentCardPaths"] = std::move(paths);
  }
  out["backendBaseUrl"] = config.backend_base_url;
  return support::WriteJson(out) + "\n";
}

Expected<void> Save(const std::filesystem::path& path, const KestalConfig& config) {
  const std::string data = Marshal(config);
  // A bare file name has an empty parent path, which leaves no directory to create.
  if (path.has_parent_path()) {
    KESTAL_TRY(support::MakeDirs(path.parent_path(), 0755), "config: mkdir");
  }
  // A linked config (a shared or dotfile-managed one) stays linked and keeps its mode.
  KESTAL_TRY(support::AtomicWrite(support::LinkTarget(path), data,
                                  {.mode = 0644, .keep_existing_mode = true}),
             "config");
  return {};
}

Expected<void> Validate(const KestalConfig& config) {
  std::vector<std::string> findings;
  if (config.template_version.empty()) {
    findings.emplace_back("templateVersion is required");
  } else if (!IsTemplateVersion(config.template_version)) {
    findings.push_back("templateVersion " + support::Quote(config.template_version) +
                       R"( must match \d+\.\d+\.\d+)");
  }
  CheckAgents(config.agents, findings);
  if (!config.deploy_target.empty()) {
    if (auto r = deploy::ValidateTargetName(config.deploy_target); !r) {
      findings.push_back("deployTarget " + r.error().what());
    }
  }
  if (config.backend_base_url.empty()) {
    findings.emplace_back("backendBaseUrl is required");
  } else if (auto r = ValidateBackendBaseURL(config.backend_base_url); !r) {
    findings.push_back("backendBaseUrl " + support::Quote(config.backend_base_url) + " " +
                       r.error().what());
  }
  if (findings.empty()) {
    return {};
  }
  return Fail(support::Join(findings, "; "));
}

Expected<void> ValidateBackendBaseURL(std::string_view url) {
  // The check runs on a trimmed copy. The record keeps its text as it was, and Validate quotes
  // that untrimmed form.
  const std::string trimmed = platform::trimURL(url);
  if (trimmed.empty()) {
    return Fail("must be an absolute URL with a host");  // an empty URL parses, hostless
  }
  auto parsed = support::ParseUrl(trimmed);
  if (!parsed) {
    return Fail("is not a valid URL");
  }
  // The host is tested before the scheme, so "/api" and "api.example.com" are told about the
  // missing host and not about https.
  const std::string host = parsed->Hostname();
  if (host.empty()) {
    return Fail("must be an absolute URL with a host");
  }
  const std::string scheme = support::ToLower(parsed->scheme);
  if (scheme == "https") {
    return {};
  }
  if (scheme == "http") {
    const std::string lower = support::ToLower(host);
    // Compares whole host names, so "localhost.example.com" does not pass as loopback.
    if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") {
      return {};
    }
    return Fail("must use https: (http: is only allowed for loopback hosts)");
  }
  return Fail("must use https:, or http: with a loopback host; got scheme " +
              support::Quote(scheme));
}

}  // namespace kestal::project
