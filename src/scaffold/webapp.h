// Web-app projects: the generator's entry point and the files it writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "card/fetch.h"
#include "scaffold/config.h"
#include "support/error.h"

namespace kestal::scaffold {

/// The template version written into kestal.config.json.
inline constexpr std::string_view kWebappTemplateVersion = "1.0.0";

struct GeneratedApp {
  std::string app_js;
  std::string index_html;
  std::string styles_css;
  std::string readme;
};

/// Renders every file of a web app from the cards (in page order). Fails only on an
/// empty card list and on template errors; nothing touches the disk.
[[nodiscard]] Expected<GeneratedApp> GenerateApp(const std::vector<card::AgentCard>& cards,
                                                 std::string_view project_name,
                                                 std::string_view widget_version,
                                                 std::string_view asset_base_url,
                                                 std::string_view backend_base_url,
                                                 std::string_view date);

/// The embedded widget version, trimmed.
[[nodiscard]] Expected<std::string> widgetVersion();

/// Writes web/index.html, web/app.js, web/styles.css, README.md and kestal.config.json
/// into `dir`. `cards` holds one card per name of config.Agents, in the same order.
/// Nothing is rolled back on failure: the caller removes the directory.
[[nodiscard]] Expected<void> scaffoldWebapp(const std::filesystem::path& dir,
                                            const std::vector<card::AgentCard>& cards,
                                            const Config& config);

}  // namespace kestal::scaffold
