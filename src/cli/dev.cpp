// kestal dev: serve web/ locally with live reload.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct DevOptions {
  int port = 4242;
};

Expected<void> RunDev(const DevOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("dev is not implemented yet");
}

}  // namespace

void RegisterDev(CommandTree& tree) {
  tree.Add<DevOptions>(nullptr,
                          {"dev", "Start a local dev server with hot reload",
                           R"(Start a loopback-bound HTTP server that serves the web/ directory with hot
reload. Injects a small dev script (window.__KESTAL_EMBED_DEV__) that the
embedded-auth widget reads to point at the local backend during development.)",
                           AnyArgs()},
                          RunDev)
      .Flag(&DevOptions::port, "port", "", "Port for the local dev server (auto-increments up to 5 ports if busy)");
}

}  // namespace kestal::cli
