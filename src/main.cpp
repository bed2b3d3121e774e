// Entry point: builds the real Context and runs the command shell.
#include <iostream>

#include "cli/root.h"
#include "context.h"
#include "support/build_settings.h"

namespace {

// Opens URLs with the desktop opener; replaced by the login work's OpenBrowser rules.
class SystemBrowser final : public kestal::Browser {
 public:
  SystemBrowser(kestal::support::Processes& p, const kestal::support::Env& env)
      : processes_(p), env_(env) {}
  kestal::Expected<void> Open(std::string_view url) override {
    return processes_.StartDetached({"xdg-open", std::string(url)}, env_.Environ());
  }

 private:
  kestal::support::Processes& processes_;
  const kestal::support::Env& env_;
};

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  kestal::support::ProcessEnv env;
  kestal::support::Io io = kestal::support::ProcessIo();
  kestal::support::SystemClock clock;
  kestal::support::CurlTransport http;
  kestal::support::RealProcesses processes;
  SystemBrowser browser(processes, env);
  kestal::support::CancelToken cancel;
  kestal::Settings settings;
  settings.version = std::string(kestal::build::kVersion);
  kestal::Context ctx{io,
                      env,
                      clock,
                      kestal::DirsFromEnv(env),
                      kestal::OriginsFromEnv(env),
                      http,
                      browser,
                      processes,
                      cancel,
                      settings};
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestal::cli::Main(args, ctx);
}
