// The agent card schema, compiled when kestal is built (the schema_tables tool turns
// resources/agent-card.schema.json into the source that defines this function).
#pragma once

#include "jsonschema/schema.h"

namespace kestal::card {

/// The embedded card schema's compiled form, rebuilt without parsing or compiling.
jsonschema::Schema EmbeddedCardSchema();

}  // namespace kestal::card
