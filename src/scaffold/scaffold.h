// Agent and consumer projects written from the embedded template set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "card/fetch.h"
#include "scaffold/config.h"
#include "support/error.h"

namespace kestal::scaffold {

/// Writes the project described by `config` into `dir` (created with its parents,
/// 0755): a provider or consumer in Node or Python, or a web app calling the agents of
/// `cards` (used only then). Mode and language are checked before anything touches the
/// disk; the first failing file ends the run and the files written before it stay.
[[nodiscard]] Expected<void> Project(const std::filesystem::path& dir,
                                     const std::vector<card::AgentCard>& cards,
                                     const Config& config);

/// The embedded file's text; fails with "read embedded <path>: ...".
[[nodiscard]] Expected<std::string> readEmbedTemplate(std::string_view path);

/// Writes the embedded file at `path` unchanged to dir/name (0644), replacing an
/// existing file.
[[nodiscard]] Expected<void> copyEmbedded(const std::filesystem::path& dir, std::string_view name,
                                          std::string_view path);

/// Renders the embedded template at `path` with `config` into dir/name (created 0666
/// before the umask). An execution error is returned as is and leaves the partly
/// written file behind.
[[nodiscard]] Expected<void> writeTemplate(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view path, const Config& config);

/// The agent card of a provider, as written to agent-card.json.
[[nodiscard]] std::string AgentCardText(const Config& config);
/// package.json of a Node provider and of a Node consumer.
[[nodiscard]] std::string NodePackageJSONText(const Config& config);
[[nodiscard]] std::string NodeConsumerPackageJSONText(const Config& config);

[[nodiscard]] Expected<void> writeAgentCard(const std::filesystem::path& dir, const Config& config);
[[nodiscard]] Expected<void> writeNodePackageJSON(const std::filesystem::path& dir,
                                                  const Config& config);
[[nodiscard]] Expected<void> writeNodeConsumerPackageJSON(const std::filesystem::path& dir,
                                                          const Config& config);

[[nodiscard]] Expected<void> scaffoldProviderNode(const std::filesystem::path& dir,
                                                  const Config& config);
[[nodiscard]] Expected<void> scaffoldProviderPython(const std::filesystem::path& dir,
                                                    const Config& config);
[[nodiscard]] Expected<void> scaffoldConsumerNode(const std::filesystem::path& dir,
                                                  const Config& config);
[[nodiscard]] Expected<void> scaffoldConsumerPython(const std::filesystem::path& dir,
                                                    const Config& config);

}  // namespace kestal::scaffold
