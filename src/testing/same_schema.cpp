// Node-by-node comparison of compiled schemas.
#include "testing/same_schema.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonschema/node.h"

namespace kestal::testing {
namespace {

using jsonschema::detail::LazyPattern;
using jsonschema::detail::Node;
using nlohmann::json;

// Equal values of the same kind: 1, 1u and 1.0 differ here, and so do 0.0 and -0.0.
bool SameJson(const json& a, const json& b) {
  // The type test comes first because the library's own == treats the numbers 1 and 1.0 as equal.
  // The size test lets the array loop below index `b` without a bounds check.
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    // Looking up the keys of `a` in `b` is enough: keys are unique and the sizes match, so `b`
    // cannot hold an extra one. The order of keys plays no part.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameJson(it.value(), *other)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    // Arrays are compared position by position, so [1,2] and [2,1] differ.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  // Scalars are compared by their printed text, which tells 0.0 from -0.0 where == would not.
  return a.dump() == b.dump();
}

bool SameOptional(const std::optional<json>& a, const std::optional<json>& b) {
  // Two empty optionals are the same and one empty optional is a difference; the values are read
  // only when both are present.
  return a.has_value() == b.has_value() && (!a || SameJson(*a, *b));
}

bool SamePattern(const LazyPattern* a, const LazyPattern* b) {
  // A missing pattern equals only another missing one. This test also protects the dereferences
  // below.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  // Two separately built patterns have different addresses, so they are compared by what source()
  // and where() return.
  return a->source() == b->source() && a->where() == b->where();
}

// The name of the first field that differs, or "" when the nodes are the same.
std::string FirstDifference(const Node& a, const Node& b) {
  // The whole table is evaluated before the loop reads it, so each entry must be valid for any two
  // nodes, even when an earlier entry already differs; that is why the size checks stand inside
  // the entries. A node field without an entry here is not compared, so a new field needs its own.
  // Properties are copied into ordered maps so that the order in which the containers yield them
  // does not matter.
  const std::pair<const char*, bool> same[] = {
      {"location", a.location == b.location},
      {"boolean", a.boolean == b.boolean},
      {"ref", a.ref == b.ref},
      {"types", a.types == b.types},
      {"const", SameOptional(a.const_value, b.const_value)},
      {"enum",
       a.has_enum == b.has_enum && a.enum_values.size() == b.enum_values.size() &&
           std::equal(a.enum_values.begin(), a.enum_values.end(), b.enum_values.begin(), SameJson)},
      {"enum strings", a.enum_only_strings == b.enum_only_strings &&
                           std::ranges::equal(a.enum_strings, b.enum_strings) &&
                           std::ranges::equal(a.enum_sorted, b.enum_sorted)},
      {"multipleOf", SameOptional(a.multiple_of, b.multiple_of)},
      {"minimum", SameOptional(a.minimum, b.minimum)},
      {"maximum", SameOptional(a.maximum, b.maximum)},
      {"exclusiveMinimum", SameOptional(a.exclusive_minimum, b.exclusive_minimum)},
      {"exclusiveMaximum", SameOptional(a.exclusive_maximum, b.exclusive_maximum)},
      {"lengths", a.min_length == b.min_length && a.max_length == b.max_length},
      {"item counts", a.min_items == b.min_items && a.max_items == b.max_items},
      {"property counts",
       a.min_properties == b.min_properties && a.max_properties == b.max_properties},
      {"pattern", SamePattern(a.pattern.get(), b.pattern.get())},
      {"uniqueItems", a.unique_items == b.unique_items},
      {"required", a.required == b.required},
      {"properties", std::map<std::string, int>(a.properties.begin(), a.properties.end()) ==
                         std::map<std::string, int>(b.properties.begin(), b.properties.end())},
      {"patternProperties", a.pattern_properties.size() == b.pattern_properties.size() &&
                                std::equal(a.pattern_properties.begin(), a.pattern_properties.end(),
                                           b.pattern_properties.begin(),
                                           [](const auto& x, const auto& y) {
                                             // Pairs are matched by position, so the same patterns
                                             // in another order count as a difference.
                                             return x.second == y.second &&
                                                    SamePattern(x.first.get(), y.first.get());
                                           })},
      {"additionalProperties", a.additional == b.additional},
      {"propertyNames", a.property_names == b.property_names},
      {"prefixItems", a.prefix_items == b.prefix_items},
      {"items", a.items == b.items},
      {"allOf", a.all_of == b.all_of},
      {"anyOf", a.any_of == b.any_of},
      {"oneOf", a.one_of == b.one_of},
      {"not", a.not_schema == b.not_schema},
      {"if/then/else", a.if_schema == b.if_schema && a.then_schema == b.then_schema &&
                           a.else_schema == b.else_schema},
      {"reaches_pattern", a.reaches_pattern == b.reaches_pattern},
  };
  // Table order decides which name is reported: if both "types" and "pattern" differ, the answer
  // is "types".
  for (const auto& [field, equal] : same) {
    if (!equal) {
      return field;
    }
  }
  return "";
}

}  // namespace

::testing::AssertionResult SameCompiledSchema(const jsonschema::Schema& expected,
                                              const jsonschema::Schema& actual) {
  const auto& a = expected.compiled();
  const auto& b = actual.compiled();
  // Equal node counts are required before the loop, which uses one index for both lists.
  if (a.root != b.root || a.nodes.size() != b.nodes.size()) {
    return ::testing::AssertionFailure() << "root " << a.root << " vs " << b.root << ", "
                                         << a.nodes.size() << " vs " << b.nodes.size() << " nodes";
  }
  // Nodes are paired by index, not matched by location. Two schemas with the same nodes stored in
  // a different order are therefore reported as different, at the first index where the pair
  // disagrees.
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const std::string field = FirstDifference(a.nodes[i], b.nodes[i]);
    if (!field.empty()) {
      return ::testing::AssertionFailure()
             << "node " << i << " (" << a.nodes[i].location << "): " << field << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestal::testing
