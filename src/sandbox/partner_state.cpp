// Secrets and Base64 for the stand-in partner APIs.
#include "sandbox/partner_state.h"

#include <algorithm>

#include "support/hash.h"
#include "support/random.h"

namespace kestal::sandbox {

// Returns the stored secret if there is one, so the value stays the same across calls; otherwise
// it makes one of the prefix and 32 hex digits from 16 random bytes.
Expected<std::string> EnsureSecret(StateStore& state, const std::string& key,
                                   std::string_view prefix) {
  const std::string stored = state.Read([&](const nlohmann::json& doc) {
    // A value that is not a string counts as absent, as does an empty one, and is replaced below.
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : "";
  });
  if (!stored.empty()) {
    return stored;
  }
  KESTAL_TRY_ASSIGN(const std::string bytes, support::RandomBytes(16), "make " + key);
  const std::string secret = std::string(prefix) + support::HexEncode(bytes);
  // Stored before it is returned, so a failed write gives an error and not a secret that the next
  // call would not know.
  KESTAL_TRY(state.Update([&](nlohmann::json& doc) { return doc[key] = secret; }), "store " + key);
  return secret;
}

// Accepts only padded text whose length is a multiple of 4; line breaks and other characters
// outside the alphabet give nullopt, and empty text gives an empty string.
std::optional<std::string> Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      // "=" stands for zero bits only at the end of the last group. Anywhere else it is looked up
      // in the alphabet, not found, and refused.
      const bool padding = last && j >= 4 - pad;
      const size_t v = padding ? 0 : kAlphabet.find(text[i + j]);
      if (v == std::string_view::npos) {
        return std::nullopt;
      }
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    // Each group holds 24 bits, taken from the top byte down. "TWE=" has one pad, so bits is
    // 0x4D6100 and two bytes come out: "Ma".
    const size_t bytes = last ? 3 - pad : 3;
    for (size_t b = 0; b < bytes; ++b) {
      out.push_back(static_cast<char>(bits >> (16 - 8 * b) & 0xff));
    }
  }
  return out;
}

// Absent documents, missing members and values of another type all give "", so callers cannot tell
// them from an empty string.
std::string StringMember(const std::optional<nlohmann::json>& doc, const char* name) {
  if (!doc || !doc->is_object() || !doc->contains(name) || !(*doc)[name].is_string()) {
    return "";
  }
  return (*doc)[name].get<std::string>();
}

bool ListHas(const nlohmann::json& doc, const char* list, std::string_view value) {
  if (!doc.contains(list) || !doc[list].is_array()) {
    return false;
  }
  const auto& items = doc[list];
  return std::any_of(items.begin(), items.end(),
                     [&](const nlohmann::json& v) { return v.is_string() && v == value; });
}

// Gives true when the value was added and false when it was already listed. The check runs inside
// the same Update as the insertion, on the document being changed.
Expected<bool> AddToList(StateStore& state, const char* list, const std::string& value) {
  return state.Update([&](nlohmann::json& doc) {
    if (ListHas(doc, list, value)) {
      return false;
    }
    // For a missing list, the lookup inserts null and push_back turns that into an array.
    doc[list].push_back(value);
    return true;
  });
}

// Returns null when the map or the key is missing.
nlohmann::json FindRecord(const StateStore& state, const char* map, const std::string& key) {
  return state.Read([&](const nlohmann::json& doc) {
    return doc.contains(map) && doc[map].is_object() && doc[map].contains(key) ? doc[map][key]
                                                                               : nlohmann::json();
  });
}

Expected<std::string> RecordDeployment(StateStore& state, Sites& sites, std::string_view partner,
                                       const std::string& site, const SiteFiles& files,
                                       const char* map, const std::string& prefix,
                                       nlohmann::json record) {
  // The deploy comes first: if it fails, no record is written. Its result becomes the record's
  // "site".
  KESTAL_TRY_ASSIGN(record["site"], sites.Deploy(partner, site, files), "");
  return state.Update([&](nlohmann::json& doc) {
    nlohmann::json& deployments = doc[map];
    // A missing map starts as null with size 0, so the first id is the prefix followed by 1. Ids
    // stay unique only as long as entries are not removed from the map.
    const std::string id = prefix + std::to_string(deployments.size() + 1);
    deployments[id] = record;
    return id;
  });
}

}  // namespace kestal::sandbox
