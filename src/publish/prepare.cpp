// Preparation shared by publish and register: key, backend, enterprise flag, card.
#include <nlohmann/json.hpp>
#include <ostream>

#include "card/legacy_shim.h"
#include "identity/credentials.h"
#include "identity/profiles.h"
#include "platform/remote_config.h"
#include "platform/resolve.h"
#include "prompt/terminal.h"
#include "publish/publish.h"
#include "support/path.h"
#include "support/time.h"

namespace kestal::publish {

// Gathers the inputs of a publish in a fixed order and turns them into a PublishPrep.
// preparePublish settles the backend URL, the API key and the enterprise flag before it touches
// the card, so a missing key is reported ahead of card errors. The validated card then goes into a
// JSON envelope, to which applyPromotionToEnvelope adds the listing and price fields.
// prepareOrganization takes a finished PublishPrep and hands its key first to the organization
// picker and then to the name lookup. The first failing step ends the run, and its error travels
// up through Expected.
Promotion PrivateFreePromotion() {
  Promotion p;
  p.listing = "private";
  p.billing_mode = "free";
  return p;
}

// Tries the sources in order: flag, stdin, environment, active profile, stored credentials. Asking
// for stdin is binding: a missing or empty line there is an error, and the later sources are not
// tried.
Expected<std::string> resolvePublishApiKey(Context& ctx, std::string_view api_key_flag,
                                           bool api_key_stdin) {
  if (!api_key_flag.empty()) {
    return std::string(api_key_flag);
  }
  if (api_key_stdin) {
    std::string line;
    KESTAL_TRY_ASSIGN(const bool got,
                      prompt::ReadInputLine(ctx, ctx.io.in, line, support::Echo::kHidden),
                      "--api-key-stdin");
    if (!got) {
      return Fail("--api-key-stdin: no input received on stdin");
    }
    if (line.empty()) {
      return Fail("--api-key-stdin: empty API key received");
    }
    return line;
  }
  // A variable that is set but empty counts as unset, so the search goes on.
  if (std::string env = ctx.env.Get("KESTAL_API_KEY"); !env.empty()) {
    return env;
  }
  if (auto key = platform::activeProfileAPIKey(ctx)) {
    return *key;
  }
  auto stored = identity::auth::Load(ctx.dirs);
  // A missing credentials file is no failure in itself and ends in the "not authenticated" message
  // below; other load errors are passed on. Expiry is tested before the key, so an expired record
  // asks for a new login even when it still holds a key.
  if (!stored) {
    if (!stored.error().Is(ErrorKind::kFileNotExist)) {
      return Fail(stored.error().Wrap("failed to load credentials"));
    }
  } else if (stored->IsExpired(support::Time::FromTimePoint(ctx.clock.Now()))) {
    return Fail(
        "credentials expired — run 'kestal login' to re-authenticate, or provide --api-key");
  } else if (!stored->api_key.empty()) {
    return stored->api_key;
  }
  return Fail("not authenticated — run 'kestal login' first, or provide --api-key");
}

// A profile marked enterprise settles the answer without a request. Otherwise the backend is
// asked, but only when an override or the profile's base URL picked it.
bool resolvePublishEnterprise(Context& ctx, std::string_view backend) {
  const auto active = identity::profiles::Active(ctx);
  if (active && active->profile.enterprise) {
    return true;
  }
  const bool chosen =
      !ctx.origins.backend_override.empty() || (active && !active->profile.base_url.empty());
  if (!chosen) {
    return false;
  }
  const auto config = platform::FetchCliConfig(ctx, backend);
  // A failed fetch counts as not enterprise; the error is dropped and the publish goes on.
  return config && config->enterprise;
}

TaskKinds deriveTaskKinds(const nlohmann::json& card) {
  bool pipe = false;
  bool request = false;
  const auto caps = card.find("capabilities");
  if (caps != card.end() && caps->is_object()) {
    const auto kinds = caps->find("taskKinds");
    if (kinds != caps->end() && kinds->is_array()) {
      for (const auto& k : *kinds) {
        // Elements that are not strings compare unequal to both words and are skipped.
        if (k == "pipe") {
          pipe = true;
        } else if (k == "request") {
          request = true;
        }
      }
    }
  }
  // Request is the fallback kind, so at least one flag is set: ["pipe"] gives {true, false},
  // ["request","pipe"] gives {true, true}, and a missing or malformed list gives {false, true}.
  return {pipe, request || !pipe};
}

Expected<PublishPrep> preparePublish(Context& ctx, const std::filesystem::path& cwd,
                                     const std::vector<std::string>& args,
                                     std::string_view api_key_flag, bool api_key_stdin) {
  PublishPrep prep;
  prep.backend_url = platform::resolveBackendURL(ctx);
  KESTAL_TRY_ASSIGN(prep.api_key, resolvePublishApiKey(ctx, api_key_flag, api_key_stdin), "");
  prep.enterprise = resolvePublishEnterprise(ctx, prep.backend_url);

  std::string path = args.empty() ? "agent-card.json" : args[0];
  // Only a leading slash marks a path as absolute; anything else is taken relative to cwd.
  if (!path.starts_with("/")) {
    path = support::JoinPath(cwd.string(), path);
  }
  const card::ValidationResult result = card::validateCardWithLegacyShim(path, ctx.io.err);
  // The card is tested as well as the error list, because it is dereferenced below.
  if (!result.errors.empty() || !result.card) {
    for (const std::string& line : result.errors) {
      ctx.io.err << "  [FAIL] " << line << "\n";
    }
    return Fail("fix validation errors in " + path + " before publishing");
  }
  for (const std::string& line : result.passed) {
    ctx.io.out << "  [OK] " << line << "\n";
  }
  const nlohmann::json& card = *result.card;
  if (const auto identity = card.find("identity");
      identity != card.end() && identity->is_object()) {
    if (const auto name = identity->find("agentName");
        name != identity->end() && name->is_string()) {
      prep.agent_name = name->get<std::string>();
    }
  }
  // Catches a missing identity, a name that is not a string and an empty name alike.
  if (prep.agent_name.empty()) {
    return Fail("agent-card.json must contain identity.agentName");
  }
  prep.envelope = std::make_shared<nlohmann::json>(nlohmann::json::object());
  // A reference into the shared object, so the assignments below land in prep.envelope.
  nlohmann::json& env = *prep.envelope;
  env["agentName"] = prep.agent_name;
  env["card"] = card;
  env["cliVersion"] = ctx.settings.version;
  env["protocolVersions"] = nlohmann::json::array({std::string(kRegistryProtocolVersion)});
  env["preferredProtocolVersion"] = std::string(kRegistryProtocolVersion);
  const TaskKinds kinds = deriveTaskKinds(card);
  prep.is_streaming = kinds.streaming;
  prep.is_request = kinds.request;
  return prep;
}

// Optional values that are not set leave their keys out of the envelope instead of writing null.
// Listing and billing mode are written on each call and replace earlier values.
void applyPromotionToEnvelope(nlohmann::json& envelope, const Promotion& promotion) {
  envelope["listing"] = promotion.listing;
  envelope["billingMode"] = promotion.billing_mode;
  if (!promotion.tc_accepted_at.empty()) {
    envelope["tcAcceptedAt"] = promotion.tc_accepted_at;
  }
  if (promotion.price_per_task) {
    envelope["pricePerTask"] = *promotion.price_per_task;
  }
  if (promotion.price_per_minute) {
    envelope["pricePerMinute"] = *promotion.price_per_minute;
  }
  if (promotion.free_tasks) {
    envelope["freeTasksPerConsumer"] = *promotion.free_tasks;
  }
  if (promotion.free_minutes) {
    envelope["freeMinutesPerConsumer"] = *promotion.free_minutes;
  }
}

Expected<FinalizeInput> prepareOrganization(Context& ctx, PublishPrep& prep, bool interactive,
                                            std::string_view api_key_flag, bool api_key_stdin,
                                            std::optional<std::string> org_name,
                                            std::string command_name) {
  // Has to come before the name lookup, which reads prep.api_key after the picker has been given
  // it.
  KESTAL_TRY(applyEnterpriseOrgPicker(ctx, prep.backend_url, prep.enterprise, interactive,
                                      api_key_flag, api_key_stdin, prep.api_key),
             "");
  FinalizeInput input;
  input.interactive = interactive;
  KESTAL_TRY_ASSIGN(input.naming,
                    resolveOrgNameInput(ctx, prep.backend_url, prep.api_key, prep.enterprise,
                                        interactive, org_name),
                    "");
  input.api_key_flag = std::string(api_key_flag);
  input.api_key_stdin = api_key_stdin;
  input.command_name = std::move(command_name);
  return input;
}

}  // namespace kestal::publish
