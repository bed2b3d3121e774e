// JSON Schema 2020-12: the public face of the compiler and the evaluator.
#include "jsonschema/schema.h"

#include <nlohmann/json.hpp>

#include "jsonschema/compiler.h"
#include "jsonschema/evaluator.h"
#include "jsonschema/node.h"

namespace kestal::jsonschema {

using nlohmann::json;

std::expected<Schema, std::string> Schema::Compile(const json& document, std::string_view name) {
  auto compiled = detail::CompileDocument(document, std::string(name));
  if (!compiled) {
    return std::unexpected(compiled.error());
  }
  return Schema(std::move(*compiled));
}

std::optional<ValidationError> Schema::Validate(const json& instance) const {
  std::vector<ValidationError> causes;
  if (detail::Evaluate(*compiled_, instance, &causes)) {
    return std::nullopt;
  }
  // The root has no location or keyword of its own; it only holds the failures that Evaluate put
  // in causes.
  return ValidationError{"", "", "validation failed", std::move(causes)};
}

bool Schema::IsValid(const json& instance) const {
  return detail::Evaluate(*compiled_, instance, nullptr);
}

// Walks the nodes in storage order, which decides which invalid pattern is reported first. Get
// compiles with RE2 even where a pattern has an automaton, and keeps the result for later
// searches.
std::expected<void, std::string> Schema::CompileAllPatterns() const {
  for (const detail::Node& node : compiled_->nodes) {
    // Gathers the node's own pattern and its property-name patterns so that one loop checks both
    // kinds.
    std::vector<const detail::LazyPattern*> patterns;
    if (node.pattern) {
      patterns.push_back(node.pattern.get());
    }
    for (const auto& [pattern, sub] : node.pattern_properties) {
      patterns.push_back(pattern.get());
    }
    for (const detail::LazyPattern* pattern : patterns) {
      if (pattern->Get() == nullptr) {
        return std::unexpected(pattern->error());
      }
    }
  }
  return {};
}

}  // namespace kestal::jsonschema
