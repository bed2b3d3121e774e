/*
 * Answers questions from a JSON state document it never changes: whom a key belongs to, which
 * organizations an account has and who may see an agent. Lookups go through helpers that turn an
 * absent or wrongly typed member into an empty value, so nested reads need no checks in between.
 * Visibility starts from the agent's record and falls back to the grants filed under its name.
 * Returned references and pointers can point into the document, so it must stay unchanged while
 * they are in use.
 */
#include "sandbox/backend_state.h"

#include "support/hash.h"
#include "support/random.h"
#include "support/rfc3339.h"

namespace kestal::sandbox {
namespace {

std::string Str(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

const nlohmann::json& Section(const nlohmann::json& doc, std::string_view key) {
  // Static, so that the reference returned for a missing member stays valid after the call.
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : empty;
}

const nlohmann::json& List(const nlohmann::json& doc, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : empty;
}

std::string KeyDigest(std::string_view key) { return support::HexEncode(support::Sha256(key)); }

std::optional<KeyRecord> FindKey(const nlohmann::json& doc, std::string_view key) {
  // The check for "keys" must come first: operator[] on a const document has no defined result for
  // an absent member.
  if (key.empty() || !doc.contains("keys")) {
    return std::nullopt;
  }
  const auto& keys = doc["keys"];
  auto it = keys.find(KeyDigest(key));
  if (it == keys.end()) {
    return std::nullopt;
  }
  return KeyRecord{Str(*it, "keyId"), Str(*it, "orgId"), Str(*it, "account"),
                   Str(*it, "expiresAt")};
}

std::string FormatSeconds(support::Clock::TimePoint t) {
  return support::FormatRfc3339NanoUtc(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

Expected<std::string> RandomId(std::string_view prefix, size_t bytes) {
  KESTAL_TRY_ASSIGN(const std::string raw, support::RandomBytes(bytes), "");
  // Each byte becomes two hex digits, so "req_" with 16 bytes gives 36 characters.
  return std::string(prefix) + support::HexEncode(raw);
}

std::vector<std::string> OrgsOf(const nlohmann::json& doc, std::string_view account) {
  std::vector<std::string> out;
  for (const auto& id : List(Section(Section(doc, "accounts"), account), "orgIds")) {
    out.push_back(id.get<std::string>());
  }
  return out;
}

const nlohmann::json* FindAgent(const nlohmann::json& doc, std::string_view name) {
  const nlohmann::json& agents = Section(doc, "agents");
  auto it = agents.find(name);
  return it == agents.end() ? nullptr : &*it;
}

bool CanSee(const nlohmann::json& doc, std::string_view agent,
            const std::optional<Caller>& caller) {
  const nlohmann::json* record = FindAgent(doc, agent);
  if (record == nullptr) {
    return false;
  }
  if (Str(*record, "listing") == "public") {
    return true;
  }
  if (!caller) {
    return false;
  }
  if (Str(*record, "orgId") == caller->org_id) {
    return true;
  }
  // A grant names either an organization or a user, so both forms are tried; one match is enough.
  for (const auto& grant : List(Section(doc, "grants"), agent)) {
    if (grant.contains("granteeOrg") && Str(grant["granteeOrg"], "id") == caller->org_id) {
      return true;
    }
    if (grant.contains("granteeUser") && Str(grant["granteeUser"], "email") == caller->account) {
      return true;
    }
  }
  return false;
}

}  // namespace kestal::sandbox
