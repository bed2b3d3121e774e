// The init wizard: the questions that describe an agent project or a web app.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prompt/autocomplete.h"
#include "prompt/console.h"
#include "prompt/line.h"
#include "scaffold/config.h"
#include "support/cancel.h"
#include "support/error.h"

namespace kestal::scaffold {

using prompt::Console;
using prompt::LineReader;
using prompt::SuggestFunc;

/// The most agents one web app may call.
inline constexpr size_t kMaxWebappAgents = 25;

/// What one flow asks through: the console for lists and raw prompts, one line reader
/// shared by every line prompt, and the platform's display name for help texts.
struct WizardIo {
  Console& console;
  LineReader& lines;
  std::string product_name;
};

enum class ProjectKind { kAgent, kWebApp };

/// Succeeds for a usable project directory name.
[[nodiscard]] Expected<void> ValidateProjectName(std::string_view name);

/// The first question of an interactive init.
[[nodiscard]] Expected<ProjectKind> SelectProjectKind(Console& console);

/// The agent-project flow; each non-empty argument answers its question in advance.
[[nodiscard]] Expected<Config> RunWizard(WizardIo& io, std::string_view name,
                                         std::string_view language, std::string_view mode);

/// The web-app flow; `suggest` feeds the agent search.
[[nodiscard]] Expected<Config> RunWebappWizard(WizardIo& io, const support::CancelToken& cancel,
                                               const SuggestFunc& suggest);

/// Agent names read line by line, for when raw mode is not available.
[[nodiscard]] Expected<std::vector<std::string>> collectAgentsPlain(LineReader& lines,
                                                                    std::ostream& out);

std::string modeFromIndex(int index);
std::string helpDisplayNameText(std::string_view product_name);
bool containsString(const std::vector<std::string>& list, std::string_view s);

}  // namespace kestal::scaffold
