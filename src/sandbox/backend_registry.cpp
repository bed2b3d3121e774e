// The agent registry: pricing limits, lookup, suggestions, publish.
#include <algorithm>

#include "sandbox/backend.h"
#include "sandbox/pages.h"
#include "sandbox/pricing.h"
#include "support/strings.h"

namespace kestal::sandbox {
namespace {

// Upper bound for the limit a caller may ask for in SuggestAgents.
constexpr size_t kMaxSuggestions = 50;

// PublishAgent appends the name to a URL as it is, so only characters that need no escaping there
// are allowed.
bool IsAgentName(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
             std::string_view::npos;
}

// Gives an empty string when displayName is absent or not a string, so callers need no check of
// their own.
std::string DisplayName(const nlohmann::json& agent) {
  const auto& card = Section(agent, "card");
  const auto& identity = Section(card, "identity");
  const auto it = identity.find("displayName");
  return it != identity.end() && it->is_string() ? it->get<std::string>() : "";
}

// The promotion keys of a publish request that the registry keeps.
constexpr const char* kPromotionKeys[] = {
    "listing",        "billingMode",          "tcAcceptedAt",          "pricePerTask",
    "pricePerMinute", "freeTasksPerConsumer", "freeMinutesPerConsumer"};

}  // namespace

Response Backend::PricingLimits(const Request& /*request*/) const {
  // PublishAgent checks against the same SandboxLimits(), so the limits announced here are the
  // ones enforced.
  return Response::Json(200, LimitsDocument(SandboxLimits()));
}

Response Backend::LookupAgent(const Request& request) {
  // The lookup works without a key, but a bad key is still refused rather than treated as none.
  auto caller = OptionalApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const std::string name = request.Query("agentName");
  return state().Read([&](const nlohmann::json& doc) {
    // An agent the caller may not see gets the same 404 as one that does not exist, so the answer
    // does not reveal private names.
    if (!CanSee(doc, name, *caller)) {
      return Response::Error(404, "agent not found");
    }
    nlohmann::ordered_json agent;
    agent["agentName"] = name;
    // Dereferenced without a null test: CanSee has just accepted this name on the same document.
    agent["card"] = (*FindAgent(doc, name))["card"];
    nlohmann::ordered_json out;
    out["agent"] = agent;
    return Response::Json(200, out);
  });
}

Response Backend::SuggestAgents(const Request& request) {
  auto caller = OptionalApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const std::string query = support::ToLower(request.Query("q"));
  size_t limit = 10;
  // Digits only and at most three of them, so stoul cannot throw. "25" gives 25, "999" is cut to
  // 50, "0" gives an empty list, and "1000" or "abc" leaves the default of 10.
  if (const std::string text = request.Query("limit");
      !text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == text.npos) {
    limit = std::min<size_t>(std::stoul(text), kMaxSuggestions);
  }
  return state().Read([&](const nlohmann::json& doc) {
    nlohmann::json agents = nlohmann::json::array();
    for (const auto& [name, agent] : Section(doc, "agents").items()) {
      // An empty query matches every name, as find returns 0 for it. nlohmann::json keeps object
      // keys sorted, so a full list holds the first matches in name order. The size test comes
      // first and spares the other two once the list is full.
      if (agents.size() < limit && support::ToLower(name).find(query) != std::string::npos &&
          CanSee(doc, name, *caller)) {
        agents.push_back({{"agentName", name}, {"displayName", DisplayName(agent)}});
      }
    }
    return Response::Json(200, nlohmann::json{{"agents", agents}});
  });
}

Response Backend::PublishAgent(const Request& request) {
  auto caller = RequireApiKey(request);
  if (!caller) {
    return caller.error();
  }
  const auto body = request.Json();
  if (!body || !body->is_object() || !(*body)["agentName"].is_string() ||
      !(*body)["card"].is_object()) {
    return Response::Error(400, "agentName and card are required", "InvalidRequest");
  }
  const std::string name = (*body)["agentName"];
  const auto& identity = Section((*body)["card"], "identity");
  // The card must carry the name it is published under, or a lookup by name would return a card
  // that names another agent.
  if (!IsAgentName(name) || identity.value("agentName", "") != name) {
    return Response::Error(400, "agentName must be the card's identity.agentName", "InvalidCard");
  }
  // CheckPromotion returns the reason for a refusal; an empty text means accepted.
  if (const std::string refusal = CheckPromotion(*body, SandboxLimits()); !refusal.empty()) {
    return Response::Error(400, refusal, "PromotionInvalid");
  }
  // Set inside the update and read after it, because the lambda's false alone does not say which
  // refusal to send.
  std::optional<Response> refused;
  bool created = false;
  auto stored = state().Update([&](nlohmann::json& doc) {
    if (const nlohmann::json* existing = FindAgent(doc, name)) {
      // Names are shared by all organizations: the first to publish one holds it, and only that
      // organization can publish it again.
      if (existing->value("orgId", "") != caller->org_id) {
        refused =
            Response::Error(409, "agent name " + name + " is already taken", "AgentNameTaken");
        return false;
      }
      // Compares the stored mode with the requested one, so a first publish may be free and a
      // change from free to paid goes through.
      if (existing->value("billingMode", "") == "paid" && (*body)["billingMode"] == "free") {
        refused = Response::Error(400, "a paid agent cannot become free", "BillingModeInvalid");
        return false;
      }
    }
    created = FindAgent(doc, name) == nullptr;
    // The record is built afresh, not merged: a promotion key that this request leaves out is gone
    // after a republish.
    nlohmann::json agent = {
        {"orgId", caller->org_id}, {"card", (*body)["card"]}, {"updatedAt", Now()}};
    // Read from the old record before it is replaced below, so the creation time survives a
    // republish.
    agent["createdAt"] = created ? Now() : doc["agents"][name].value("createdAt", Now());
    for (const char* key : kPromotionKeys) {
      if (body->contains(key)) {
        agent[key] = (*body)[key];
      }
    }
    doc["agents"][name] = std::move(agent);
    return true;
  });
  if (!stored) {
    return StateFailure(stored.error());
  }
  if (refused) {
    return *refused;
  }
  nlohmann::ordered_json agent;
  agent["agentName"] = name;
  agent["agentUrl"] = origin() + "/agents/" + name;
  nlohmann::ordered_json out;
  out["agent"] = agent;
  // 201 for a new name, 200 for an update of an existing one.
  return Response::Json(created ? 201 : 200, out);
}

Response Backend::AgentPage(const Request& request) {
  const std::string name = request.Param("agent");
  return state().Read([&](const nlohmann::json& doc) {
    const nlohmann::json* agent = FindAgent(doc, name);
    // This page takes no credentials, so it shows public listings only. A private agent and a
    // missing one get the same 404 page.
    if (agent == nullptr || agent->value("listing", "") != "public") {
      return Response::Html(404, SignInErrorPage("No public agent " + name + "."));
    }
    return Response::Html(
        200, AgentSummaryPage(name, DisplayName(*agent), agent->value("billingMode", "")));
  });
}

}  // namespace kestal::sandbox
