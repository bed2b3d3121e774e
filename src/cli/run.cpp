// kestal run: hand the agent over to its language runner.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct RunOptions {

};

Expected<void> RunRun(const RunOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("run is not implemented yet");
}

}  // namespace

void RegisterRun(CommandTree& tree) {
  tree.Add<RunOptions>(nullptr,
                          {"run", "Start an agent from agent-card.json in the current directory",
                           R"(Start an agent by delegating to the appropriate language-native runner.

For Node projects (detected by package.json): finds and runs local "kestal-run" binary
For Python projects (detected by pyproject.toml): uses venv walk-up with "python -m kestal_network")",
                           AnyArgs()},
                          RunRun);
}

}  // namespace kestal::cli
