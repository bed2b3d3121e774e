// Entry point: builds the real Context and runs the command shell.
#include <filesystem>
#include <iostream>

#include "build_settings.h"
#include "cli/root.h"
#include "context.h"
#include "identity/open_browser.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  kestal::support::ProcessEnv env;
  kestal::support::Io io = kestal::support::ProcessIo();
  kestal::support::SystemClock clock;
  kestal::support::CurlTransport http;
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
  return kestal::cli::Main(args, ctx);
}
