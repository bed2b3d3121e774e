// Hosting-partner API tokens: from the partner's environment variable, else the
// credentials file, else pasted by the user, checked against the partner and stored.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "context.h"
#include "identity/credentials.h"

namespace kestal::identity::auth::partners {

/// The optional settings of a flow; the defaults are the normal configuration.
struct FlowSettings {
  std::filesystem::path creds_path;  // empty: CredentialsPath
  std::function<Expected<void>(Context&, std::string_view token)> validator;  // empty: HTTP check
  std::istream* reader = nullptr;  // null: the command's standard input
};

/// What differs between partners.
struct PartnerSpec {
  std::string_view provider;
  std::string_view env_var;
  std::string_view prompt_format;  // "%s" is the token page
  std::string_view token_page;
  std::string (*check_url)(const Context& ctx);
};

class PartnerFlow : public CredentialFlow {
 public:
  PartnerFlow(const PartnerSpec& spec, FlowSettings settings)
      : spec_(spec), settings_(std::move(settings)) {}
  [[nodiscard]] Expected<ProviderCredentials> Ensure(Context& ctx) override;
  [[nodiscard]] std::string Provider() const override { return std::string(spec_.provider); }

 private:
  [[nodiscard]] Expected<std::filesystem::path> resolvedPath(const Context& ctx) const;
  [[nodiscard]] Expected<void> validate(Context& ctx, std::string_view token) const;
  std::istream& readerOrStdin(Context& ctx) const;

  const PartnerSpec& spec_;
  FlowSettings settings_;
};

class CloudflareFlow final : public PartnerFlow {
 public:
  explicit CloudflareFlow(FlowSettings settings = {});
};
class NetlifyFlow final : public PartnerFlow {
 public:
  explicit NetlifyFlow(FlowSettings settings = {});
};
class VercelFlow final : public PartnerFlow {
 public:
  explicit VercelFlow(FlowSettings settings = {});
};

/// The provider name with its first letter upper-cased ("Cloudflare").
std::string DisplayName(std::string_view provider);

/// Prints the prompt and reads one trimmed, non-empty line; on a terminal the token is not
/// shown while it is typed.
[[nodiscard]] Expected<std::string> promptToken(Context& ctx, std::string_view prompt,
                                                std::istream& in);
/// GET with the token as bearer; any 2xx passes.
[[nodiscard]] Expected<void> checkTokenHTTP(Context& ctx, std::string_view url,
                                            std::string_view token);

}  // namespace kestal::identity::auth::partners
