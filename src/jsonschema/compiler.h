// Compilation of a schema document into the node graph that the evaluator walks.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "jsonschema/schema.h"

namespace kestal::jsonschema::detail {

/// Compiles `document` with `name` as its base URI; the error names the schema location
/// of the first malformed keyword or unresolvable reference.
std::expected<std::shared_ptr<Schema::Compiled>, std::string> CompileDocument(
    const nlohmann::json& document, std::string name);

}  // namespace kestal::jsonschema::detail
