// The command shell: start-up, parsing, root hooks, the final error line and exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command.h"
#include "context.h"

namespace kestal::cli {

/// Runs kestal with the arguments after the program name; returns the exit status.
int Main(const std::vector<std::string>& args, Context& ctx);

/// A request started for the run (the update check) is still in flight after Main: the
/// program then ends at once instead of waiting for it.
bool BackgroundWorkPending(Context& ctx);

/// Fills still-empty environment variables from a .env file; silent when unreadable. A
/// file over its size bound is not loaded, with a warning on `warnings` when given.
void loadEnvFile(const std::filesystem::path& path, support::Env& env,
                 std::ostream* warnings = nullptr);

/// Detail of the error mustCwd returns; Main prints its line instead of "Error: ..." and
/// exits with status 1 without running hooks.
struct NoWorkingDirectory {
  std::string line;  // "could not get working directory: <reason>"
};

/// The working directory read at start-up; fails with a NoWorkingDirectory detail when it
/// could not be determined.
[[nodiscard]] Expected<std::filesystem::path> mustCwd(const Context& ctx);

/// Runs work with a cancellation token tripped by Ctrl-C; the handler is removed
/// when the work returns, whatever its outcome.
template <typename F>
auto WithInterrupt(Context& ctx, F&& work) {
  support::InterruptScope scope(ctx.cancel);
  return work();
}

/// A command behaviour that runs under WithInterrupt (deploy, dev, login, publish, register).
template <typename Opts>
RunFn<Opts> Interruptible(RunFn<Opts> run) {
  return [run = std::move(run)](const Opts& opts, Context& ctx) {
    return WithInterrupt(ctx, [&] { return run(opts, ctx); });
  };
}

}  // namespace kestal::cli
