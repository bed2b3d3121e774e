// The web-app path of `kestal init`: agent and URL checks, the wizard, the card fetch
// and the generated project.
#pragma once

#include <string>
#include <vector>

#include "context.h"
#include "prompt/console.h"
#include "prompt/line.h"
#include "support/error.h"

namespace kestal::cli {

/// The init flags this path reads.
struct WebappFlags {
  std::vector<std::string> agents;
  std::string kestal_base_url;
  std::string backend_url;
  std::string language;
  bool yes = false;
};

/// `init NAME --mode webapp --agent ...`; without agents on a terminal, the wizard.
[[nodiscard]] Expected<void> runWebapp(Context& ctx, const WebappFlags& flags,
                                       const std::string& name, prompt::Console& console,
                                       prompt::LineReader& lines);

/// The interactive web-app path: login offer, project name, agent search.
[[nodiscard]] Expected<void> runWebappWizard(Context& ctx, const WebappFlags& flags,
                                             prompt::Console& console, prompt::LineReader& lines);

}  // namespace kestal::cli
