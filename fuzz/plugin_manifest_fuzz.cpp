// libFuzzer target: deploy-plugin manifests (YAML, JSON being a subset), read at every
// start-up from the user's configuration directory. A manifest that decodes must decode
// the same again from its JSON form, and one that loads must give a target that passes
// the manifest's own checks.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deploy/plugin.h"
#include "deploy/target_name.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kestal::deploy::PluginManifest;
using kestal::fuzz::Require;

// YAML reads a mapping key written inline (as every JSON key is) only up to 1024
// characters, quotes included; a longer one is a YAML error, not the decoder's.
constexpr size_t kLongestInlineKey = 1024;

bool KeysFitInline(const PluginManifest& m) {
  for (const auto& entry : m.env) {
    if (nlohmann::json(entry.first).dump().size() > kLongestInlineKey) {
      return false;
    }
  }
  return true;
}

// Every field as a JSON string (or integer), which the decoder must read back unchanged;
// nullopt when a text is not UTF-8, or an env name too long to be a key, and so has no
// JSON form the decoder can read.
std::optional<std::string> ToJson(const PluginManifest& m) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["protocolVersion"] = m.protocol_version;
  doc["name"] = m.name;
  doc["description"] = m.description;
  doc["command"] = m.command;
  doc["env"] = m.env;
  doc["credentialFlow"] = m.credential_flow;
  doc["credentialPrompt"] = m.credential_prompt;
  doc["credentialEnvVar"] = m.credential_env_var;
  try {
    if (!KeysFitInline(m)) {
      return std::nullopt;
    }
    return doc.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

bool SameManifest(const PluginManifest& a, const PluginManifest& b) {
  return a.protocol_version == b.protocol_version && a.name == b.name &&
         a.description == b.description && a.command == b.command && a.env == b.env &&
         a.credential_flow == b.credential_flow && a.credential_prompt == b.credential_prompt &&
         a.credential_env_var == b.credential_env_var;
}

void CheckRoundTrip(const PluginManifest& m) {
  const auto json = ToJson(m);
  if (!json) {
    return;
  }
  const auto again = kestal::deploy::decodePluginManifest(*json);
  Require(again.has_value(), "the JSON form of a decoded manifest decodes", *json);
  Require(SameManifest(m, *again), "a decoded manifest survives its JSON form", *json);
}

void CheckLoad(std::string_view text, const kestal::Expected<PluginManifest>& decoded) {
  const fs::path path = kestal::fuzz::ScratchDir() / "target.yml";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  ::chmod(path.c_str(), 0600);
  const auto adapter = kestal::deploy::loadPluginFile(path);
  if (!adapter) {
    Require(!adapter.error().what().empty(), "a refused manifest says why", text);
    return;
  }
  Require(decoded.has_value(), "a manifest that loads also decodes", text);
  Require(adapter->name == decoded->name, "the target takes the manifest's name", text);
  Require(kestal::deploy::ValidateTargetName(adapter->name).has_value(),
          "a loaded target has a valid name", adapter->name);
  Require(!decoded->command.empty(), "a loaded target has a command", text);
  Require(static_cast<bool>(adapter->upload), "a loaded target can upload", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kestal::fuzz::AsText(data, size);
  const auto decoded = kestal::deploy::decodePluginManifest(text);
  if (decoded) {
    CheckRoundTrip(*decoded);
    const auto env = kestal::deploy::expandEnv(decoded->env, "/project/web", "fuzz");
    Require(env.size() == decoded->env.size(), "expanding keeps every variable", text);
  } else {
    Require(!decoded.error().what().empty(), "a broken manifest says why", text);
  }
  CheckLoad(text, decoded);
  return 0;
}
