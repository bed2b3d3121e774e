// Entry point: builds the real Context and runs the command shell.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "build_settings.h"
#include "cli/root.h"
#include "context.h"
#include "identity/open_browser.h"

namespace {

// KESTAL_HTTP_TIMEOUT: seconds a request may go without a byte moving.
std::chrono::milliseconds IdleTimeoutFromEnv(const kestal::support::Env& env) {
  const std::string text = env.Get("KESTAL_HTTP_TIMEOUT");
  if (text.empty()) {
    return kestal::support::kDefaultIdleTimeout;
  }
  if (auto parsed = kestal::support::ParseIdleTimeout(text)) {
    return *parsed;
  }
  std::cerr << "Warning: KESTAL_HTTP_TIMEOUT=" << text
            << " is not a positive number of seconds; using "
            << kestal::support::kDefaultIdleTimeout.count() << "\n";
  return kestal::support::kDefaultIdleTimeout;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  kestal::support::ProcessEnv env;
  kestal::support::Io io = kestal::support::ProcessIo();
  kestal::support::SystemClock clock;
  kestal::support::CurlTransport http(IdleTimeoutFromEnv(env));
  kestal::support::RealProcesses processes;
  kestal::identity::SystemBrowser browser(processes, env);
  kestal::support::CancelToken cancel;
  kestal::Dirs start;
  std::error_code cwd_error;
  start.cwd = std::filesystem::current_path(cwd_error);
  if (cwd_error) {
    start.cwd.clear();
    start.cwd_error = cwd_error.message();
  }
  kestal::Settings settings;
  kestal::support::Services services;
  settings.version = std::string(kestal::build::kVersion);
  kestal::Context ctx{io,
                      env,
                      clock,
                      kestal::DirsFromEnv(env, start),
                      kestal::OriginsFromEnv(env),
                      http,
                      browser,
                      processes,
                      cancel,
                      settings,
                      services};
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = kestal::cli::Main(args, ctx);
  if (kestal::cli::BackgroundWorkPending(ctx)) {
    // An unanswered update check must not hold the exit; its state file is replaced
    // atomically, so ending it mid-write leaves the old file.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
