// GenerateApp and the files of a web-app project on disk.
#include "scaffold/webapp.h"

#include <ctime>

#include <re2/re2.h>

#include "build_settings.h"
#include "project/kestal_config.h"
#include "scaffold/app_js.h"
#include "scaffold/page.h"
#include "scaffold/scaffold.h"
#include "support/fs.h"
#include "support/strings.h"

namespace kestal::scaffold {
namespace {

// Builds a web app's files in memory and then writes them as a project. scaffoldWebapp checks the
// names and cards, settles the two base URLs and has GenerateApp render everything before it
// creates a directory, so bad input or a template error leaves the disk untouched. After that the
// first failed write ends the run, and earlier files stay. The config file is written last, once
// all pages are in place.
bool isBareAgentName(std::string_view name) {
  // Compiled on the first call and reused afterwards. The pattern needs at least one character, so
  // an empty name is refused too.
  static const re2::RE2 kBare("^[a-zA-Z0-9_]+$");
  return re2::RE2::FullMatch(name, kBare);
}

// Today in local time as year-month-day.
std::string snapshotDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  // A four-digit year gives ten characters, well within the buffer. strftime returns 0 if the text
  // doesn't fit, which would make the date empty.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

Expected<void> writeWebFile(const std::filesystem::path& dir, std::string_view name,
                            std::string_view data) {
  KESTAL_TRY(support::AtomicWrite(dir / name, data, {.mode = 0644}), "write " + std::string(name));
  return {};
}

}  // namespace

Expected<std::string> widgetVersion() {
  KESTAL_TRY_ASSIGN(const std::string text, readEmbedTemplate("widget_version"), "");
  return std::string(support::TrimSpace(text));
}

Expected<GeneratedApp> GenerateApp(const std::vector<card::AgentCard>& cards,
                                   std::string_view project_name, std::string_view widget_version,
                                   std::string_view asset_base_url,
                                   std::string_view backend_base_url, std::string_view date) {
  if (cards.empty()) {
    return Fail("GenerateApp: at least one card required");
  }
  GeneratedApp app;
  // The last argument is true only for two or more cards, so a single-agent app is rendered
  // differently from a multi-agent one.
  KESTAL_TRY_ASSIGN(app.app_js, renderAppJS(cards, backend_base_url, date, cards.size() > 1), "");
  KESTAL_TRY_ASSIGN(app.index_html, renderIndexHTML(cards, widget_version, asset_base_url), "");
  KESTAL_TRY_ASSIGN(app.styles_css, readEmbedTemplate("templates/embed/styles.css"), "");
  KESTAL_TRY_ASSIGN(app.readme, renderReadme(cards, project_name), "");
  return app;
}

Expected<void> scaffoldWebapp(const std::filesystem::path& dir,
                              const std::vector<card::AgentCard>& cards, const Config& config) {
  if (config.Agents.empty()) {
    return Fail("at least one agent is required for --mode webapp");
  }
  // Must come before the loop, which uses one index for both lists. Two agents with one card stop
  // here with "expected 2 cards, got 1".
  if (cards.size() != config.Agents.size()) {
    return Fail("scaffoldWebapp: expected " + std::to_string(config.Agents.size()) +
                " cards, got " + std::to_string(cards.size()));
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    const std::string& name = config.Agents[i];
    // "acme/translator" fails on its slash. This check precedes the card comparison, so a
    // namespaced name gets the advice on the bare form rather than a mismatch error.
    if (!isBareAgentName(name)) {
      return Fail(
          "use the bare agent name (e.g. 'translator'), not the namespaced form (e.g. "
          "'acme/translator'); got " +
          support::Quote(name));
    }
    // Names go unescaped into element ids: the card must be the one asked for.
    if (cards[i].agent_name != name) {
      return Fail("scaffoldWebapp: cards[" + std::to_string(i) + "] is for " +
                  support::Quote(cards[i].agent_name) + ", expected " + support::Quote(name));
    }
  }
  KESTAL_TRY_ASSIGN(const std::string version, widgetVersion(), "generate embed scaffold");
  // The URLs fall back in a chain: assets use KestalBaseURL or else the built-in origin, and the
  // backend uses BackendBaseURL or else the asset URL. Setting only KestalBaseURL therefore moves
  // both, while setting only BackendBaseURL leaves the assets where they were.
  const std::string asset_base =
      config.KestalBaseURL.empty() ? std::string(build::kWebAppOrigin) : config.KestalBaseURL;
  const std::string backend = config.BackendBaseURL.empty() ? asset_base : config.BackendBaseURL;
  KESTAL_TRY_ASSIGN(const GeneratedApp app,
                    GenerateApp(cards, config.Name, version, asset_base, backend, snapshotDate()),
                    "generate embed scaffold");

  // Only the three page files go under web/; the README and the config file sit beside it in
  // `dir`.
  const std::filesystem::path web = dir / "web";
  KESTAL_TRY(support::MakeDirs(web, 0755), "create web directory");
  KESTAL_TRY(writeWebFile(dir, "web/index.html", app.index_html), "");
  KESTAL_TRY(writeWebFile(dir, "web/app.js", app.app_js), "");
  KESTAL_TRY(writeWebFile(dir, "web/styles.css", app.styles_css), "");
  KESTAL_TRY(writeWebFile(dir, "README.md", app.readme), "");

  project::KestalConfig file;
  file.template_version = std::string(kWebappTemplateVersion);
  file.agents = config.Agents;
  // Stores the resolved URL, not the possibly empty setting, so the file records the same backend
  // the generated app was given.
  file.backend_base_url = backend;
  KESTAL_TRY(project::Save(dir / project::kConfigFileName, file), "write kestal.config.json");
  return {};
}

}  // namespace kestal::scaffold
