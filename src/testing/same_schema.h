// Compares two compiled schemas node by node: a schema rebuilt from generated source must
// be the one the compiler makes from the document.
#pragma once

#include <gtest/gtest.h>

#include "jsonschema/schema.h"

namespace kestal::testing {

/// Success when both node graphs hold the same nodes, keyword for keyword, with values of
/// the same JSON kind; otherwise names the first node and field that differ.
::testing::AssertionResult SameCompiledSchema(const jsonschema::Schema& expected,
                                              const jsonschema::Schema& actual);

}  // namespace kestal::testing
