// Sending an agent card to the registry: the preparation shared by publish and register
// (card, key, backend, enterprise flag, request body), the final step (organization rename,
// summary, request, success banner) and the mapping of failures to messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "context.h"
#include "publish/org.h"
#include "publish/promotion.h"
#include "support/error.h"

namespace kestal::publish {

inline constexpr std::string_view kRegistryProtocolVersion = "2026-05-01";

/// What the card says about the tasks the agent handles.
struct TaskKinds {
  bool streaming = false;  // a "pipe" kind is listed
  bool request = false;    // a "request" kind is listed, or no "pipe" kind
};

/// The result of preparation.
struct PublishPrep {
  std::string backend_url;  // may be empty; checked only at the final step
  std::string api_key;
  std::string agent_name;
  std::shared_ptr<nlohmann::json> envelope;  // the request body under construction
  bool is_streaming = false;
  bool is_request = false;
  bool enterprise = false;
};

/// The promotion settings sent with the card.
using Promotion = PromotionInput;

/// The fixed promotion of `register`.
Promotion PrivateFreePromotion();

/// How the caller runs the final step.
struct FinalizeInput {
  bool interactive = false;
  OrgNameInput naming;
  std::string api_key_flag;
  bool api_key_stdin = false;
  std::string command_name;  // "kestal publish" or "kestal register"
  bool is_register = false;
};

/// The key to publish with: --api-key, one line of stdin, KESTAL_API_KEY, the active
/// profile's key, the stored credential; else "not authenticated".
[[nodiscard]] Expected<std::string> resolvePublishApiKey(Context& ctx,
                                                         std::string_view api_key_flag,
                                                         bool api_key_stdin);

/// True for a profile marked enterprise, or for an explicitly chosen backend whose CLI
/// configuration says so.
bool resolvePublishEnterprise(Context& ctx, std::string_view backend);

TaskKinds deriveTaskKinds(const nlohmann::json& card);

/// Resolves backend, key and enterprise flag, validates the card (`args[0]` or
/// agent-card.json, relative to `cwd`) printing each finding, and starts the request body.
[[nodiscard]] Expected<PublishPrep> preparePublish(Context& ctx, const std::filesystem::path& cwd,
                                                   const std::vector<std::string>& args,
                                                   std::string_view api_key_flag,
                                                   bool api_key_stdin);

/// The organization steps publish and register share, in order: the enterprise picker
/// (which may replace prep.api_key), then the organization name to apply before the request.
[[nodiscard]] Expected<FinalizeInput> prepareOrganization(
    Context& ctx, PublishPrep& prep, bool interactive, std::string_view api_key_flag,
    bool api_key_stdin, std::optional<std::string> org_name, std::string command_name);

/// Adds the promotion keys that have a value to the request body.
void applyPromotionToEnvelope(nlohmann::json& envelope, const Promotion& promotion);

/// Renames the organization if asked, prints the summary, posts the card and prints the
/// success banner (opening the agent's page in an interactive run).
[[nodiscard]] Expected<void> finalizePublish(Context& ctx, const PublishPrep& prep,
                                             const Promotion& promotion,
                                             const FinalizeInput& input);

/// The text for an agent that the platform already knows as paid.
std::string existingPaidAgentMessage(std::string_view name);

/// The user-facing error for a failed publish request.
Error submitPublishError(const Error& err, const FinalizeInput& input, std::string_view agent_name,
                         std::string_view billing_mode);

}  // namespace kestal::publish
