// kestal check: validate the agent card and its handler.
#include "card/legacy_shim.h"
#include "cli/commands.h"
#include "cli/root.h"
#include "support/path.h"

namespace kestal::cli {

// Resolves the card path against the working directory, runs the validation and prints passed
// lines to out and failed ones to err. Failed checks also become a single returned error carrying
// their count, so the caller learns of them without reading the output.
Expected<void> RunCheck(const CheckOptions& opts, Context& ctx) {
  std::string path = opts.args.empty() ? "agent-card.json" : opts.args[0];
  if (!path.starts_with("/")) {
    KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
    path = support::JoinPath(cwd.string(), path);
  }
  const card::ValidationResult result = card::validateCardWithLegacyShim(path, ctx.io.err);
  for (const std::string& line : result.passed) {
    ctx.io.out << "[OK] " << line << "\n";
  }
  // Flushed before the failures are written, so that on a shared terminal the passed lines come
  // first.
  ctx.io.out.flush();
  for (const std::string& line : result.errors) {
    ctx.io.err << "[FAIL] " << line << "\n";
  }
  ctx.io.err.flush();
  ctx.io.out << "\n";
  if (!result.errors.empty()) {
    return Fail(std::to_string(result.errors.size()) + " check(s) failed");
  }
  ctx.io.out << "All checks passed.\n";
  return {};
}

// At most one argument is accepted, which is why RunCheck looks only at args[0].
void RegisterCheck(CommandTree& tree, RunFn<CheckOptions> run) {
  tree.Add<CheckOptions>(
      nullptr,
      {"check [path]", "Validate agent-card.json and handler",
       R"(Validate the agent-card.json file against the Kestal schema and verify the handler file exists.)",
       MaximumNArgs(1)},
      std::move(run));
}

}  // namespace kestal::cli
