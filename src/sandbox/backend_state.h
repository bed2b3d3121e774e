// Reading the backend's state document: keys, accounts, organizations, agents, visibility.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"

namespace kestal::sandbox {

/// Who a bearer credential speaks for: an account, and for an API key its organization.
struct Caller {
  std::string account;  // e-mail address
  std::string org_id;   // empty for an access token
};

struct KeyRecord {
  std::string key_id, org_id, account, expires_at;
};

/// Keys are stored by their SHA-256 digest, so the state file holds no usable secret.
std::string KeyDigest(std::string_view key);
std::optional<KeyRecord> FindKey(const nlohmann::json& doc, std::string_view key);

/// "2026-12-14T07:03:04Z": whole seconds, UTC.
std::string FormatSeconds(support::Clock::TimePoint t);
/// prefix + `bytes` random bytes in hex; an unreadable random source is an error.
Expected<std::string> RandomId(std::string_view prefix, size_t bytes);

/// doc[key], or an empty value (object or array as asked) when it is absent.
const nlohmann::json& Section(const nlohmann::json& doc, std::string_view key);
const nlohmann::json& List(const nlohmann::json& doc, std::string_view key);

/// The organization ids of an account, in the order they were made.
std::vector<std::string> OrgsOf(const nlohmann::json& doc, std::string_view account);
/// The agent record, or nullptr.
const nlohmann::json* FindAgent(const nlohmann::json& doc, std::string_view name);
/// Public agents are seen by everyone; private ones by the owning organization and by those
/// they are granted to.
bool CanSee(const nlohmann::json& doc, std::string_view agent,
            const std::optional<struct Caller>& caller);

}  // namespace kestal::sandbox
