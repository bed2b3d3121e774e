// What the stand-in partner APIs share: their secrets and file contents kept in state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/sites.h"
#include "sandbox/state_store.h"
#include "support/error.h"

namespace kestal::sandbox {

/// The secret stored under `key`, made (prefix and 32 random hex digits) and stored the
/// first time, so that tokens handed out survive a restart.
[[nodiscard]] Expected<std::string> EnsureSecret(StateStore& state, const std::string& key,
                                                 std::string_view prefix);

/// Standard Base64 with padding; nullopt for anything else. Files are kept Base64-encoded
/// because state documents are JSON text.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

/// The value of a string member of a JSON object body, "" when absent or of another type.
[[nodiscard]] std::string StringMember(const std::optional<nlohmann::json>& doc, const char* name);

/// Whether the array doc[list] holds the string.
[[nodiscard]] bool ListHas(const nlohmann::json& doc, const char* list, std::string_view value);

/// Appends the string to the array doc[list] unless it is there; false when it was.
[[nodiscard]] Expected<bool> AddToList(StateStore& state, const char* list,
                                       const std::string& value);

/// The object doc[map][key], null when absent.
[[nodiscard]] nlohmann::json FindRecord(const StateStore& state, const char* map,
                                        const std::string& key);

/// Deploys the files as the partner's site and records the deployment as
/// doc[map][<prefix><n>] = record + {"site": <sites deployment>}; returns the id.
[[nodiscard]] Expected<std::string> RecordDeployment(
    StateStore& state, Sites& sites, std::string_view partner, const std::string& site,
    const SiteFiles& files, const char* map, const std::string& prefix, nlohmann::json record);

}  // namespace kestal::sandbox
