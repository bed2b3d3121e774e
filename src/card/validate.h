// Agent card validation: the embedded schema, the checks it cannot express, and the
// wording of every finding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.h"

namespace kestal::jsonschema {
struct ValidationError;
}

namespace kestal::card {

/// What a validation found. Every string is one line, printed after "[FAIL] " or "[OK] ".
struct ValidationResult {
  std::vector<std::string> errors;
  std::vector<std::string> passed;
  /// The card as a JSON object (a card of `null` is an empty object); null when the
  /// file could not be read or is not a JSON object.
  std::shared_ptr<const nlohmann::json> card;
};

/// Validates the card file at `path`; never fails, every problem is a finding.
ValidationResult Validate(const std::filesystem::path& path);

/// Validates card text already read; `path` is where it came from and locates the
/// handler file (runtime.handler is taken relative to the card's directory).
ValidationResult ValidateBytes(std::string_view data, const std::filesystem::path& path);

/// Validates card text already parsed (ParseCardJson's result, a parse failure included),
/// so that a caller that has to read the card first parses it only once.
ValidationResult ValidateDocument(Expected<nlohmann::json> document,
                                  const std::filesystem::path& path);

/// Per input index, the fields that the input audit already reported.
using SuppressionSets = std::map<size_t, std::set<std::string>>;

struct AuditResult {
  std::vector<std::string> lines;
  SuppressionSets sets;
};

/// The schema findings ("Schema: <location> — <message>") for the parsed document;
/// `card` is the same document as an object. Empty when the card passes.
std::vector<std::string> validateAgainstSchema(const nlohmann::json& document,
                                               const nlohmann::json& card);

/// Class rules of inputs in plain words, with the fields each line covers.
AuditResult auditInputInvariants(const nlohmann::json& card);

/// One line per leaf of the error tree, depth first, minus what the audit covers.
std::vector<std::string> flattenValidationErrors(const jsonschema::ValidationError& node,
                                                 const SuppressionSets& sets);

/// True when a validator leaf repeats what an audit line already says.
bool shouldSuppressRaw(std::string_view location, std::string_view message,
                       const SuppressionSets& sets);

/// True for ".../contentType" and ".../accept/<n>" locations.
bool isContentTypeLocation(std::string_view location);

}  // namespace kestal::card
