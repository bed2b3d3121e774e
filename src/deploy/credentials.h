// The credential a deploy target needs: the partner flows for the built-in targets,
// the manifest's credential flow for plugins.
#pragma once

#include <string>
#include <string_view>

#include "context.h"
#include "deploy/registry.h"
#include "identity/credentials.h"

namespace kestal::deploy {

/// Built-in cloudflare / netlify / vercel: the partner's flow; anything else, including a
/// plugin that took a built-in's name: ensureGenericPluginCredentials.
[[nodiscard]] Expected<identity::auth::ProviderCredentials> ensureDeployCredentials(
    Context& ctx, const Adapter& adapter);

/// "none": an empty api_token credential; "api-token": the variable's value, else the
/// token typed at the prompt (never stored); "browser-grant": not supported yet.
[[nodiscard]] Expected<identity::auth::ProviderCredentials> ensureGenericPluginCredentials(
    Context& ctx, const Adapter& adapter);

/// Prints the prompt (no line end) and reads one word that ends the line, unseen on a
/// terminal. End of input, an empty line and a second word are errors.
[[nodiscard]] Expected<std::string> readLineFromStdin(Context& ctx, std::string_view prompt);

}  // namespace kestal::deploy
