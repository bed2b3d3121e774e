// Runner lookup, the runner's environment and the hand-over.
#include "runner/runner.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ostream>

#include "platform/endpoints.h"
#include "support/fs.h"
#include "support/strings.h"

namespace kestal::runner {
namespace {

namespace fs = std::filesystem;

// Chooses the language of an agent project, prepares the environment for its runner and replaces
// the current process with that runner. detectProjectType names the language, and buildChildEnv
// makes the environment that the caller puts into a Handover. execNode and execPython first search
// dir and its parents through WalkUp, then fall back to PATH, and both end in sysExec. A
// successful hand-over does not come back, so an Error returned from these functions always means
// that no runner was started. The upward search asks only whether stat succeeds, so it does not
// check for a regular file or an execute bit.
bool CanLookUp(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The prefix has to include the "=", or a longer variable name with the same start would match. An
// entry with an empty value counts as present.
bool HasEntry(const std::vector<std::string>& env, std::string_view prefix) {
  for (const auto& kv : env) {
    if (kv.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// Calls visit on dir and each parent up to the root until it returns a path.
template <typename F>
std::optional<fs::path> WalkUp(const fs::path& dir, F visit) {
  fs::path d = dir;
  while (true) {
    if (auto hit = visit(d)) {
      return hit;
    }
    fs::path parent = d.parent_path();
    // The root is its own parent, and a one-part relative path such as "a" has an empty one.
    // Without both checks the loop would not end.
    if (parent.empty() || parent == d) {
      return std::nullopt;
    }
    d = std::move(parent);
  }
}

}  // namespace

std::string detectProjectType(const fs::path& dir, std::string_view handler) {
  // The extension decides before dir is looked at, so "x.py" gives "python" even in an empty
  // directory.
  const std::string lower = support::ToLower(handler);
  if (lower.ends_with(".ts") || lower.ends_with(".js")) {
    return "node";
  }
  if (lower.ends_with(".py")) {
    return "python";
  }
  if (CanLookUp(dir / "package.json")) {
    return "node";
  }
  if (CanLookUp(dir / "pyproject.toml")) {
    return "python";
  }
  return "";
}

fs::path findVenvPython(const fs::path& dir) {
  std::error_code ec;
  // sysExec changes directory before it runs the program, so a relative interpreter path would
  // then point elsewhere. A failure here gives an empty path, which execPython treats as no
  // virtual environment.
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) {
    return {};
  }
  auto found = WalkUp(abs, [](const fs::path& d) -> std::optional<fs::path> {
    fs::path python = d / ".venv" / "bin" / "python";
    return CanLookUp(python) ? std::optional(python) : std::nullopt;
  });
  return found.value_or(fs::path());
}

std::optional<fs::path> findNodeRunnerScript(const fs::path& dir) {
  return WalkUp(dir, [](const fs::path& d) -> std::optional<fs::path> {
    // Both candidates are tried before WalkUp moves to the parent, so a run.js in a nearer
    // directory beats a kestal-run further up.
    for (fs::path candidate : {d / "node_modules" / ".bin" / "kestal-run",
                               d / "sdks" / "node" / "dist" / "cli" / "run.js"}) {
      if (CanLookUp(candidate)) {
        return candidate;
      }
    }
    return std::nullopt;
  });
}

std::vector<std::string> withEnterpriseRuntimeEnv(std::vector<std::string> env,
                                                  const identity::profiles::Profile& profile) {
  if (!profile.enterprise || profile.base_url.empty()) {
    return env;
  }
  std::string_view base = profile.base_url;
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  // The two variables are checked separately, so presetting one does not keep the other from being
  // added.
  if (!HasEntry(env, "KESTAL_CDM_URL=")) {
    env.push_back("KESTAL_CDM_URL=" + std::string(base) +
                  std::string(platform::kRuntimeConfigPath));
  }
  if (!HasEntry(env, "KESTAL_BACKEND_URL=")) {
    env.push_back("KESTAL_BACKEND_URL=" + std::string(base));
  }
  return env;
}

std::vector<std::string> buildChildEnv(std::vector<std::string> environ, std::string_view version,
                                       const std::optional<identity::profiles::Profile>& profile,
                                       std::string_view api_key) {
  const std::string version_entry = "KESTAL_CLI_VERSION=" + std::string(version);
  bool replaced = false;
  for (auto& kv : environ) {
    if (kv.starts_with("KESTAL_CLI_VERSION=")) {
      kv = version_entry;
      replaced = true;
      // Later duplicates keep their old value; only the first entry is rewritten, in its place.
      break;
    }
  }
  if (!replaced) {
    environ.push_back(version_entry);
  }
  // Runs before the key is handled, so appended entries come out as version, enterprise URLs, key.
  if (profile) {
    environ = withEnterpriseRuntimeEnv(std::move(environ), *profile);
  }
  if (api_key.empty()) {
    return environ;
  }
  const std::string key_entry = "KESTAL_API_KEY=" + std::string(api_key);
  for (auto& kv : environ) {
    // The first KESTAL_API_KEY entry settles the matter: a non-empty value stays, an empty one is
    // filled in place, and the function returns without appending a second entry.
    if (kv.starts_with("KESTAL_API_KEY=")) {
      // A scaffolded project's .env holds an empty "KESTAL_API_KEY=" line; an empty value
      // is no key and must not hide the stored one.
      if (kv == "KESTAL_API_KEY=") {
        kv = key_entry;
      }
      return environ;
    }
  }
  environ.push_back(key_entry);
  return environ;
}

Error sysExec(const Handover& h, const fs::path& program, const std::vector<std::string>& argv,
              const fs::path& dir) {
  // Has to come before Exec, since the new image inherits the working directory and nothing can be
  // changed after the replacement.
  if (::chdir(dir.c_str()) != 0) {
    return support::SystemError("chdir", dir, errno).Wrap("chdir");
  }
  // Nothing buffered survives the image replacement.
  h.out.flush();
  return h.processes.Exec(program, argv, h.child_env);
}

Error execNode(const Handover& h, const fs::path& dir) {
  // Looked up before the script because node has to interpret it. A missing node therefore ends
  // the attempt even when kestal-run is on PATH.
  const auto node = support::LookPath("node", h.path_var);
  if (!node) {
    return Error("node not found — install Node.js to run Node agents");
  }
  if (auto script = findNodeRunnerScript(dir)) {
    h.out << "[kestal] Delegating to Node SDK (kestal-run)...\n";
    return sysExec(h, *node, {"node", script->string()}, dir);
  }
  const auto runner = support::LookPath("kestal-run", h.path_var);
  if (!runner) {
    return Error("kestal-run not found — install @kestal-network/sdk or run 'npm install' first");
  }
  h.out << "[kestal] Delegating to Node SDK (kestal-run)...\n";
  return sysExec(h, *runner, {"kestal-run"}, dir);
}

Error execPython(const Handover& h, const fs::path& dir) {
  // The virtual environment is found by its files, so it need not be activated, and PATH is not
  // consulted when one exists.
  const fs::path python = findVenvPython(dir);
  if (!python.empty()) {
    h.out << "[kestal] Delegating to Python SDK (venv)...\n";
    return sysExec(h, python, {"python", "-m", "kestal_network"}, dir);
  }
  const auto runner = support::LookPath("kestal-run", h.path_var);
  if (!runner) {
    return Error(
        "no Python venv found. Run 'make setup' or activate a virtualenv with the Kestal SDK");
  }
  h.out << "[kestal] Delegating to Python SDK (kestal-run)...\n";
  return sysExec(h, *runner, {"kestal-run"}, dir);
}

}  // namespace kestal::runner
