// Deploy credentials.
#include "deploy/credentials.h"

#include <istream>
#include <ostream>

#include "identity/partners.h"
#include "support/line_input.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace {

using identity::auth::ProviderCredentials;

// Yields the credential for a deploy target. ensureDeployCredentials sends the three known
// built-ins to their partner flows and hands the rest to ensureGenericPluginCredentials, which
// follows the adapter's own fields: no token, a variable's value, or a word typed through
// readLineFromStdin. The generic paths build their result here, so they share one kind and take
// the adapter's name as provider.
ProviderCredentials ApiToken(const std::string& provider, std::string token) {
  ProviderCredentials c;
  c.provider = provider;
  c.kind = std::string(identity::auth::kCredentialKindApiToken);
  c.access_token = std::move(token);
  return c;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Expected<ProviderCredentials> ensureDeployCredentials(Context& ctx, const Adapter& adapter) {
  namespace partners = identity::auth::partners;
  if (adapter.source == AdapterSource::kBuiltin) {
    if (adapter.name == "cloudflare") {
      return partners::CloudflareFlow().Ensure(ctx);
    }
    if (adapter.name == "netlify") {
      return partners::NetlifyFlow().Ensure(ctx);
    }
    if (adapter.name == "vercel") {
      return partners::VercelFlow().Ensure(ctx);
    }
  }
  // Also reached by a built-in whose name matched none of the three above.
  return ensureGenericPluginCredentials(ctx, adapter);
}

Expected<ProviderCredentials> ensureGenericPluginCredentials(Context& ctx, const Adapter& adapter) {
  switch (adapter.credential) {
    case CredentialFlowKind::kNone:
      return ApiToken(adapter.name, "");
    case CredentialFlowKind::kBrowserGrant:
      return Fail("credentialFlow browser-grant is not yet supported for plugin " + adapter.name);
    case CredentialFlowKind::kApiToken:
      break;
  }
  if (!adapter.credential_env_var.empty()) {
    // An empty value counts as unset and leads to the prompt. A non-empty one is used untrimmed,
    // so " tok " keeps its spaces, unlike a typed token.
    if (std::string value = ctx.env.Get(adapter.credential_env_var); !value.empty()) {
      return ApiToken(adapter.name, std::move(value));
    }
  }
  const std::string prompt = adapter.credential_prompt.empty()
                                 ? "Paste your " + adapter.name + " API token: "
                                 : adapter.credential_prompt;
  KESTAL_TRY_ASSIGN(std::string token, readLineFromStdin(ctx, prompt), "read token");
  if (support::TrimSpace(token).empty()) {
    return Fail("token cannot be empty");
  }
  return ApiToken(adapter.name, std::move(token));
}

Expected<std::string> readLineFromStdin(Context& ctx, std::string_view prompt) {
  std::string line;
  KESTAL_TRY_ASSIGN(
      const bool got,
      support::ReadAnswerLine(ctx.io, ctx.io.in, ctx.cancel, support::Echo::kHidden, line, prompt),
      "");
  if (!got) {
    return Fail("EOF");
  }
  // The word is line[pos, end). For "  typed  " pos stops at 2 and end at 7, giving "typed"; for
  // "a b" end is 1 and the scan of the rest meets 'b', which fails.
  size_t pos = 0;
  while (pos < line.size() && IsSpace(line[pos])) {
    ++pos;
  }
  if (pos == line.size()) {
    return Fail("unexpected newline");
  }
  size_t end = pos;
  while (end < line.size() && !IsSpace(line[end])) {
    ++end;
  }
  for (size_t rest = end; rest < line.size(); ++rest) {
    if (!IsSpace(line[rest])) {
      return Fail("expected newline");
    }
  }
  return line.substr(pos, end - pos);
}

}  // namespace kestal::deploy
