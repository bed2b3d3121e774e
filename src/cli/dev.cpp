// kestal dev: serve web/ locally with live reload.
#include "cli/commands.h"
#include "cli/root.h"
#include "devserver/server.h"
#include "platform/resolve.h"
#include "project/kestal_config.h"

namespace kestal::cli {

// Needs a loadable, valid kestal.config.json and a backend URL before the server is built.
// Positional arguments are accepted by AnyArgs() but not read here.
Expected<void> RunDev(const DevOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const std::filesystem::path dir, mustCwd(ctx), "");
  auto config = project::Load(dir / project::kConfigFileName);
  // Handled by hand rather than with KESTAL_TRY_ASSIGN so that the hint to run 'kestal init' comes
  // first and the cause from Load follows it.
  if (!config) {
    return Fail(config.error().WrapAs(
        "kestal.config.json not found or invalid \u2014 run 'kestal init <name> --mode webapp "
        "--agent <agent>' first: " +
        config.error().what()));
  }
  KESTAL_TRY(project::Validate(*config), "kestal.config.json");

  // The page talks to the developer's current backend, not the one it was generated for.
  const std::string backend = platform::resolveBackendURL(ctx);
  if (backend.empty()) {
    return Fail("KESTAL_BACKEND_URL must be set (or configure via CDM)");
  }
  devserver::Server server(opts.port, backend, config->agents, dir, ctx.io.out, ctx.io.err,
                           ctx.clock);
  // Takes ctx.cancel as its signal to stop; the result of Run is the result of the command.
  return server.Run(ctx.cancel);
}

// Interruptible wraps the handler at registration, whereas RunDeploy calls WithInterrupt inside
// its own body. RunDev called directly therefore has no such wrapping.
void RegisterDev(CommandTree& tree, RunFn<DevOptions> run) {
  tree.Add<DevOptions>(
          nullptr,
          {"dev", "Start a local dev server with hot reload",
           R"(Start a loopback-bound HTTP server that serves the web/ directory with hot
reload. Injects a small dev script (window.__KESTAL_EMBED_DEV__) that the
embedded-auth widget reads to point at the local backend during development.)",
           AnyArgs()},
          Interruptible<DevOptions>(std::move(run)))
      .Flag(&DevOptions::port, "port", "",
            "Port for the local dev server (auto-increments up to 5 ports if busy)");
}

}  // namespace kestal::cli
