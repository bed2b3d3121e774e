// The answers that describe a project to scaffold, and the name rules that go with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kestal::scaffold {

/// What to scaffold: filled by the init wizard, or by `init` itself when it runs
/// without questions. Field names match the template placeholders ({{.Name}}).
struct Config {
  std::string Name;           // agent name (provider, consumer) or project directory (web app)
  std::string DisplayName;    // human-readable name of a provider; empty means Name
  std::string Description;    // one-sentence description
  std::string Language;       // "python" or "node" (empty for a web app)
  std::string Mode;           // "provider", "consumer" or "webapp"
  int Concurrency = 0;        // tasks one provider instance runs at the same time
  int ExpectedInstances = 0;  // provider instances the developer plans to run
  bool Streaming = false;     // declare an outbound event stream in the card
  std::vector<std::string> TaskKinds;  // "request", "pipe" or both; empty means request
  bool Docker = false;                 // add a Dockerfile to a provider
  std::vector<std::string> Agents;     // web app: bare names of the agents it calls, in order
  std::string KestalBaseURL;           // web app: asset base URL frozen into the page
  std::string BackendBaseURL;          // web app: backend API origin frozen into the page
};

/// The starting point of runs without questions: a Python provider with one
/// instance processing one task at a time; everything else empty.
Config DefaultConfig();

/// Succeeds for a name of ASCII letters, digits and underscores (at least one).
[[nodiscard]] Expected<void> ValidateAgentName(std::string_view name);

/// The value of a Config field as text substitution shows it, or an error naming
/// the field when Config has no such field.
[[nodiscard]] Expected<std::string> ConfigField(const Config& config, std::string_view field);

}  // namespace kestal::scaffold
