// kestal check: validate the agent card and its handler.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct CheckOptions {
  std::vector<std::string> args;
};

Expected<void> RunCheck(const CheckOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("check is not implemented yet");
}

}  // namespace

void RegisterCheck(CommandTree& tree) {
  tree.Add<CheckOptions>(nullptr,
                          {"check [path]", "Validate agent-card.json and handler",
                           R"(Validate the agent-card.json file against the Kestal schema and verify the handler file exists.)",
                           MaximumNArgs(1)},
                          RunCheck);
}

}  // namespace kestal::cli
