// A compiled schema as C++ source: a document fixed at build time is compiled by a
// build tool, and the program rebuilds the same node graph without parsing or
// compiling anything when it runs.
#pragma once

#include <string>
#include <string_view>

#include "jsonschema/schema.h"

namespace kestal::jsonschema {

/// The definition of `jsonschema::Schema <function>()` inside namespace `ns`; the
/// function returns a schema equal to `schema`, node for node. The source includes
/// `header`, which must declare the function.
std::string SchemaSource(const Schema& schema, std::string_view header, std::string_view ns,
                         std::string_view function);

}  // namespace kestal::jsonschema
