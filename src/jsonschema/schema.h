// A JSON Schema 2020-12 validator: compile a schema document once, validate many
// instances into a tree of errors located by JSON Pointer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestal::jsonschema {

/// One node of the error tree. A node with causes summarises them (an applicator such
/// as anyOf); a node without causes is a single failed keyword.
struct ValidationError {
  std::string instance_location;  // JSON Pointer into the instance; "" is the root
  std::string keyword_location;   // JSON Pointer into the schema document
  std::string message;
  std::vector<ValidationError> causes;
};

/// Supported keywords: $id, $anchor, $ref, $defs (and definitions), type, const, enum,
/// multipleOf, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength,
/// maxLength, pattern, items, prefixItems, minItems, maxItems, uniqueItems, properties,
/// patternProperties, additionalProperties, propertyNames, required, minProperties,
/// maxProperties, allOf, anyOf, oneOf, not, if/then/else. `format` and the other
/// annotations are never asserted; keywords outside this list are ignored. References
/// resolve inside the compiled document only (no remote fetching). Patterns use RE2
/// syntax (linear time; no lookaround or backreferences).
class Schema {
 public:
  /// Compiles `document`, using `name` as its base URI. Fails with a message naming
  /// the schema location of a malformed keyword or an unresolvable $ref. Regular
  /// expressions compile when a value first reaches them: an invalid one fails every
  /// value that reaches it, and CompileAllPatterns finds it up front.
  [[nodiscard]] static std::expected<Schema, std::string> Compile(const nlohmann::json& document,
                                                                  std::string_view name);

  /// nullopt when the instance is valid; otherwise the root of the error tree (location
  /// "", one cause per failed keyword). Recursion through the schema is bounded: past
  /// kMaxDepth nested applications the instance is reported invalid. Equality tests
  /// (const, enum, uniqueItems) recurse into the instance, so callers bound the depth
  /// of instances they parse from untrusted text.
  [[nodiscard]] std::optional<ValidationError> Validate(const nlohmann::json& instance) const;

  /// The same verdict as Validate without building any error.
  [[nodiscard]] bool IsValid(const nlohmann::json& instance) const;

  /// Compiles every pattern of the document now; fails with the schema location and
  /// reason of the first invalid one.
  [[nodiscard]] std::expected<void, std::string> CompileAllPatterns() const;

  /// Deep enough for every card the parser accepts; evaluation runs on a stack sized for it.
  static constexpr int kMaxDepth = 2048;

  struct Compiled;

  /// A schema over a node graph built elsewhere (the source that SchemaSource emits).
  [[nodiscard]] static Schema FromCompiled(std::shared_ptr<const Compiled> compiled) {
    return Schema(std::move(compiled));
  }
  [[nodiscard]] const Compiled& compiled() const { return *compiled_; }

 private:
  explicit Schema(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace kestal::jsonschema
