// The command shell: start-up, parsing, root hooks, the final error line and exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "context.h"

namespace kestal::cli {

/// Runs kestal with the arguments after the program name; returns the exit status.
int Main(const std::vector<std::string>& args, Context& ctx);

/// Fills still-empty environment variables from a .env file; silent when unreadable.
void loadEnvFile(const std::filesystem::path& path, support::Env& env);

/// The current working directory; prints "could not get working directory: ..." and
/// exits with status 1 when it cannot be determined.
std::filesystem::path mustCwd(Context& ctx);

/// Runs work with a cancellation token tripped by Ctrl-C; the handler is removed
/// when the work returns, whatever its outcome.
template <typename F>
auto WithInterrupt(Context& ctx, F&& work) {
  support::InterruptScope scope(ctx.cancel);
  return work();
}

}  // namespace kestal::cli
