// `kestal run`: find the agent's language runner and hand the process over to it.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/profiles.h"
#include "support/error.h"
#include "support/process.h"

namespace kestal::runner {

/// "node" or "python" from the handler's extension (case-insensitive), else from a
/// package.json or pyproject.toml in dir (package.json first); "" when neither.
std::string detectProjectType(const std::filesystem::path& dir, std::string_view handler);

/// The first .venv/bin/python in dir or one of its parents, or "" when there is none.
std::filesystem::path findVenvPython(const std::filesystem::path& dir);

/// The first node_modules/.bin/kestal-run or sdks/node/dist/cli/run.js in dir or one of
/// its parents (both tried in each directory, in that order), or nullopt.
std::optional<std::filesystem::path> findNodeRunnerScript(const std::filesystem::path& dir);

/// Adds KESTAL_CDM_URL and KESTAL_BACKEND_URL for an enterprise profile with a base
/// URL (trailing "/" removed); entries already present win. Other profiles change nothing.
std::vector<std::string> withEnterpriseRuntimeEnv(std::vector<std::string> env,
                                                  const identity::profiles::Profile& profile);

/// The runner's environment: `environ` in its order with KESTAL_CLI_VERSION set to the
/// CLI's version (replacing the first entry or appended), the enterprise entries of the
/// profile when there is one, and KESTAL_API_KEY set to `api_key` when that is non-empty
/// and the environment has no non-empty value for it.
std::vector<std::string> buildChildEnv(std::vector<std::string> environ, std::string_view version,
                                       const std::optional<identity::profiles::Profile>& profile,
                                       std::string_view api_key);

/// Everything the hand-over needs from outside.
struct Handover {
  support::Processes& processes;
  std::ostream& out;                   // for the "[kestal] Delegating ..." line
  std::string path_var;                // PATH, to find node and kestal-run
  std::vector<std::string> child_env;  // from buildChildEnv
};

/// Changes into dir and replaces the process image with `program` (argv[0] is the
/// name shown to the runner, not the path). Returns only on failure ("chdir: ..." or
/// the operating system's error).
[[nodiscard]] Error sysExec(const Handover& h, const std::filesystem::path& program,
                            const std::vector<std::string>& argv, const std::filesystem::path& dir);

/// Starts a Node agent through the SDK's kestal-run; returns only on failure.
[[nodiscard]] Error execNode(const Handover& h, const std::filesystem::path& dir);

/// Starts a Python agent through a virtual environment's python -m kestal_network, or
/// kestal-run from PATH; returns only on failure.
[[nodiscard]] Error execPython(const Handover& h, const std::filesystem::path& dir);

}  // namespace kestal::runner
