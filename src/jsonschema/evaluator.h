// Evaluation of an instance against a compiled schema.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jsonschema/schema.h"

namespace kestal::jsonschema::detail {

/// Applies the compiled root to `instance`. With `out` null it only decides validity and
/// stops at the first failure; otherwise it records every failed keyword into `out`.
bool Evaluate(const Schema::Compiled& compiled, const nlohmann::json& instance,
              std::vector<ValidationError>* out);

}  // namespace kestal::jsonschema::detail
