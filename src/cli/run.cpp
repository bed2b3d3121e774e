// kestal run: hand the agent over to its language runner.
#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "card/legacy_shim.h"
#include "cli/commands.h"
#include "cli/root.h"
#include "identity/profiles.h"
#include "platform/resolve.h"
#include "runner/runner.h"

namespace kestal::cli {
namespace {

namespace fs = std::filesystem;

// runtime.handler of the card when it is a string, else "".
std::string handlerOf(const nlohmann::json* card) {
  // The validation result's card pointer may be null, so this is checked before anything is looked
  // up.
  if (card == nullptr || !card->is_object()) {
    return "";
  }
  const auto runtime = card->find("runtime");
  if (runtime == card->end() || !runtime->is_object()) {
    return "";
  }
  const auto handler = runtime->find("handler");
  // For {"runtime": {"handler": "main.py"}} this gives "main.py"; a number or null as handler
  // counts as no handler.
  return handler != runtime->end() && handler->is_string() ? handler->get<std::string>() : "";
}

}  // namespace

// Collects all the runner needs, then hands over. The order matters to the user: a missing card is
// reported before an invalid one, and both before an unknown project type. The last statement
// wraps the runner's result in Fail, so coming back from the runner is always an error.
Expected<void> RunRun(const RunOptions& /*opts*/, Context& ctx) {
  KESTAL_TRY_ASSIGN(const fs::path dir, mustCwd(ctx), "");
  // Running without credentials is allowed: the runner may get a key from elsewhere.
  std::string api_key;
  if (auto key = platform::loadCredentials(ctx)) {
    api_key = *key;
  } else {
    ctx.io.err << "Warning: " << key.error().what() << "\n";
  }

  const fs::path card_path = dir / "agent-card.json";
  struct stat st {};
  // Only a path that does not exist ends here with the hint about init. Other stat failures go on
  // to the validation, which reads the file.
  if (::stat(card_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return Fail("could not read " + card_path.string() +
                "\nCreate an agent-card.json or run: kestal init <name>");
  }
  const card::ValidationResult result = card::validateCardWithLegacyShim(card_path, ctx.io.err);
  if (!result.errors.empty()) {
    // The single errors go to the error stream as a list; the returned error carries only the
    // advice on what to do next.
    ctx.io.err << "agent-card.json validation failed:\n";
    for (const auto& e : result.errors) {
      ctx.io.err << "  - " << e << "\n";
    }
    return Fail("fix validation errors or run 'kestal check' for details");
  }

  const std::string type = runner::detectProjectType(dir, handlerOf(result.card.get()));
  if (type.empty()) {
    return Fail(
        "could not detect project type\nExpected package.json (Node) or pyproject.toml (Python) "
        "in " +
        dir.string());
  }

  // Stays empty without an active profile; like a missing key, that does not stop the run.
  std::optional<identity::profiles::Profile> profile;
  if (auto active = identity::profiles::Active(ctx)) {
    profile = active->profile;
  }
  const runner::Handover handover{
      ctx.processes, ctx.io.out, ctx.env.Get("PATH"),
      runner::buildChildEnv(ctx.env.Environ(), ctx.settings.version, profile, api_key)};
  // Text still buffered would be lost once another program takes the place of this process.
  ctx.io.err.flush();
  // An empty type was turned away above; every type other than "node" takes the Python path.
  return Fail(type == "node" ? runner::execNode(handover, dir) : runner::execPython(handover, dir));
}

void RegisterRun(CommandTree& tree, RunFn<RunOptions> run) {
  tree.Add<RunOptions>(nullptr,
                       {"run", "Start an agent from agent-card.json in the current directory",
                        R"(Start an agent by delegating to the appropriate language-native runner.

For Node projects (detected by package.json): finds and runs local "kestal-run" binary
For Python projects (detected by pyproject.toml): uses venv walk-up with "python -m kestal_network")",
                        AnyArgs()},
                       std::move(run));
}

}  // namespace kestal::cli
