// kestal register: register the agent privately and free.
#include "cli/commands.h"
#include "cli/root.h"
#include "prompt/terminal.h"
#include "publish/banner.h"
#include "publish/publish.h"

namespace kestal::cli {

// Registers an agent by running the same prepare, organization and finalize steps as publishing,
// but with a fixed private and free promotion, so no listing or price is collected. Each step
// needs the result of the one before it, and an error in the first ones returns before
// finalizePublish is called.
Expected<void> RunRegister(const RegisterOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
  KESTAL_TRY_ASSIGN(publish::PublishPrep prep,
                    publish::preparePublish(ctx, cwd, opts.args, opts.api_key, opts.api_key_stdin),
                    "");
  const bool interactive = prompt::isInteractive(ctx);
  // No check for open questions is needed, unlike in publish: there are no listing or billing
  // flags that could answer them.
  if (interactive && !prep.enterprise) {
    publish::printRegisterIntro(ctx.io.out, prep.agent_name);
  }
  // Nullopt means the flag was not given; an empty name that was given stays an empty string.
  const std::optional<std::string> org_name =
      opts.changed.contains("org-name") ? std::optional(opts.org_name) : std::nullopt;
  KESTAL_TRY_ASSIGN(publish::FinalizeInput input,
                    publish::prepareOrganization(ctx, prep, interactive, opts.api_key,
                                                 opts.api_key_stdin, org_name, "kestal register"),
                    "");
  // Has to be set between prepareOrganization, which creates the input, and finalizePublish, which
  // receives it.
  input.is_register = true;
  return publish::finalizePublish(ctx, prep, publish::PrivateFreePromotion(), input);
}

// Listing and pricing flags are not bound, so "kestal register --listing public" fails as an
// unknown flag.
void RegisterRegister(CommandTree& tree, RunFn<RegisterOptions> run) {
  tree.Add<RegisterOptions>(
          nullptr,
          {"register [path]", "Register an agent privately and free on the Kestal Network",
           R"(Register an agent so it can be used by you and the organizations you invite.

This is the recommended first step. The agent is published as private (only
organizations you invite can discover or use it) and free (no charge). There
is no public or paid option here — register and test privately first, then run
'kestal publish' when you're ready to make the agent public or set pricing.

Requires prior authentication via 'kestal login' or --api-key.)",
           MaximumNArgs(1)},
          Interruptible<RegisterOptions>(std::move(run)))
      .Flag(&RegisterOptions::api_key, "api-key", "", "Use a pre-obtained API key")
      .Flag(&RegisterOptions::api_key_stdin, "api-key-stdin", "", "Read API key from stdin")
      .Flag(&RegisterOptions::org_name, "org-name", "",
            "Set organization name (prompted on first publish)");
}

}  // namespace kestal::cli
