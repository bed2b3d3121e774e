// The compiled form of a schema document: one node per subschema, linked by index.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonschema/pattern.h"
#include "jsonschema/schema.h"

namespace kestal::jsonschema {
namespace detail {

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

constexpr std::pair<std::string_view, uint8_t> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
    {"number", kNumber}, {"string", kString},   {"integer", kInteger},
};

// Text a node holds is viewed, not owned: Compiled keeps what the compiler made, and a
// schema built from generated source views constants.
struct Node {
  std::string_view location;  // JSON Pointer of this schema inside the document
  int boolean = -1;           // -1: an object schema; 0/1: the boolean schema false/true
  int ref = -1;
  uint8_t types = 0;
  std::optional<nlohmann::json> const_value;
  bool has_enum = false;
  std::vector<nlohmann::json> enum_values;  // an enum with a value that is not a string
  // An enum of strings only: its values in schema order, and sorted for lookup.
  bool enum_only_strings = false;
  std::span<const std::string_view> enum_strings;
  std::span<const std::string_view> enum_sorted;
  std::optional<nlohmann::json> multiple_of, minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  std::unique_ptr<LazyPattern> pattern;
  bool unique_items = false;
  std::vector<std::string> required;
  std::unordered_map<std::string, int> properties;
  std::vector<std::pair<std::unique_ptr<LazyPattern>, int>> pattern_properties;
  int additional = -1;
  int property_names = -1;
  std::vector<int> prefix_items;
  int items = -1;
  std::vector<int> all_of, any_of, one_of;
  int not_schema = -1, if_schema = -1, then_schema = -1, else_schema = -1;
  // Whether applying this node can run a regular expression (its own or a subschema's).
  bool reaches_pattern = false;
};

/// Calls `f(id)` for every subschema a node applies, its $ref target included.
template <class F>
void ForEachChild(const Node& n, F&& f) {
  for (const int id : {n.ref, n.additional, n.property_names, n.items, n.not_schema, n.if_schema,
                       n.then_schema, n.else_schema}) {
    if (id >= 0) {
      f(id);
    }
  }
  for (const auto& [name, id] : n.properties) {
    f(id);
  }
  for (const auto& [pattern, id] : n.pattern_properties) {
    f(id);
  }
  for (const auto* list : {&n.prefix_items, &n.all_of, &n.any_of, &n.one_of}) {
    for (const int id : *list) {
      if (id >= 0) {
        f(id);
      }
    }
  }
}

}  // namespace detail

struct Schema::Compiled {
  std::deque<detail::Node> nodes;
  int root = 0;
  // The text the nodes view, for a schema compiled at run time (deques never move
  // what they hold).
  std::deque<std::string> strings;
  std::deque<std::vector<std::string_view>> string_lists;
};

}  // namespace kestal::jsonschema
