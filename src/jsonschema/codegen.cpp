// Emits the C++ source that rebuilds a compiled schema's node graph.
#include "jsonschema/codegen.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonschema/dfa.h"
#include "jsonschema/node.h"

namespace kestal::jsonschema {
namespace {

using detail::Node;
using nlohmann::json;

// A C++ string literal of `text`; octal escapes cannot run into the next character.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// A schema location as a one-line comment: a control character could end the line and
// a backslash at its end would join the next line to the comment.
std::string Comment(std::string_view text) {
  std::string out = "// ";
  for (const char c : text) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == '\\') ? '?' : c;
  }
  return out + "\n";
}

// The length keeps embedded NUL bytes.
std::string Literal(std::string_view text) {
  return "std::string(" + Quoted(text) + ", " + std::to_string(text.size()) + ")";
}
std::string View(std::string_view text) {
  return "std::string_view(" + Quoted(text) + ", " + std::to_string(text.size()) + ")";
}

// The values of every enum of strings as constant arrays, in schema order (kEnum<N>)
// and sorted (kEnum<N>Sorted); the name for each node that has one.
std::map<size_t, std::string> EmitEnums(const Schema::Compiled& compiled, std::string& out) {
  std::map<size_t, std::string> names;
  auto array = [&](const std::string& name, std::span<const std::string_view> values) {
    out += "constexpr std::string_view " + name + "[] = {";
    for (size_t i = 0; i < values.size(); ++i) {
      out += (i > 0 ? ",\n    " : "\n    ") + View(values[i]);
    }
    out += "};\n";
  };
  for (size_t id = 0; id < compiled.nodes.size(); ++id) {
    const detail::Node& n = compiled.nodes[id];
    if (!n.has_enum || !n.enum_only_strings || n.enum_strings.empty()) {
      continue;
    }
    const std::string name = "kEnum" + std::to_string(names.size());
    out += Comment(std::string(n.location) + "/enum");
    array(name, n.enum_strings);
    array(name + "Sorted", n.enum_sorted);
    out += "\n";
    names.emplace(id, name);
  }
  return names;
}

// A C++ expression constructing `v` exactly (numbers keep their integer, unsigned or
// floating-point kind; doubles are written in hexadecimal so no digit is lost).
std::string JsonExpr(const json& v) {
  char buf[64];
  switch (v.type()) {
    case json::value_t::null:
      return "json(nullptr)";
    case json::value_t::boolean:
      return v.get<bool>() ? "json(true)" : "json(false)";
    case json::value_t::number_integer:
      std::snprintf(buf, sizeof buf, "json(std::int64_t(%" PRId64 "LL))", v.get<int64_t>());
      if (v.get<int64_t>() == INT64_MIN) {
        return "json(std::numeric_limits<std::int64_t>::min())";
      }
      return buf;
    case json::value_t::number_unsigned:
      std::snprintf(buf, sizeof buf, "json(std::uint64_t(%" PRIu64 "ULL))", v.get<uint64_t>());
      return buf;
    case json::value_t::number_float:
      std::snprintf(buf, sizeof buf, "json(double(%a))", v.get<double>());
      return buf;
    case json::value_t::string:
      return "json(" + Literal(v.get_ref<const std::string&>()) + ")";
    case json::value_t::array: {
      std::string out = "Array({";
      for (size_t i = 0; i < v.size(); ++i) {
        out += (i > 0 ? ", " : "") + JsonExpr(v[i]);
      }
      return out + "})";
    }
    case json::value_t::object: {
      std::string out = "Object({";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "{" : ", {") + Literal(it.key()) + ", " + JsonExpr(it.value()) + "}";
        first = false;
      }
      return out + "})";
    }
    default:
      return "json()";  // binary and discarded values never come out of a JSON document
  }
}

std::string IdList(const std::vector<int>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += (i > 0 ? ", " : "") + std::to_string(ids[i]);
  }
  return out + "}";
}

template <class T>
std::string NumberList(const std::vector<T>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : i % 24 == 0 ? ",\n    " : ", ") + std::to_string(values[i]);
  }
  return out;
}

// The automaton of every pattern that has one, as constant tables named kDfa<N>.
std::map<const detail::LazyPattern*, std::string> EmitAutomata(const Schema::Compiled& compiled,
                                                               std::string& out) {
  std::map<const detail::LazyPattern*, std::string> names;
  auto emit = [&](const detail::LazyPattern& pattern) {
    const auto tables = detail::BuildDfa(pattern.source());
    if (!tables) {
      return;  // RE2 compiles it when a value first reaches it
    }
    const std::string name = "kDfa" + std::to_string(names.size());
    out += Comment(pattern.where());
    out += "constexpr std::uint8_t " + name + "Classes[] = {\n    " + NumberList(tables->classes) +
           "};\n";
    out +=
        "constexpr std::uint16_t " + name + "Next[] = {\n    " + NumberList(tables->next) + "};\n";
    out +=
        "constexpr std::uint8_t " + name + "Flags[] = {\n    " + NumberList(tables->flags) + "};\n";
    out += "constexpr jsonschema::detail::Dfa " + name + "{" + name + "Classes, " + name +
           "Next, " + name + "Flags, " + std::to_string(tables->columns) + ", " +
           std::to_string(tables->start) + "};\n\n";
    names.emplace(&pattern, name);
  };
  for (const detail::Node& n : compiled.nodes) {
    if (n.pattern) {
      emit(*n.pattern);
    }
    for (const auto& [pattern, child] : n.pattern_properties) {
      emit(*pattern);
    }
  }
  return names;
}

class Emitter {
 public:
  Emitter(std::string& out, const std::map<const detail::LazyPattern*, std::string>& automata,
          const std::map<size_t, std::string>& enums)
      : out_(out), automata_(automata), enums_(enums) {}

  void Node(size_t id, const detail::Node& n) {
    out_ += "  {\n    Node& n = c->nodes[" + std::to_string(id) + "];\n";
    Set("location", View(n.location));
    SetInt("boolean", n.boolean, -1);
    SetInt("ref", n.ref, -1);
    SetInt("types", n.types, 0);
    if (n.const_value) {
      Set("const_value", JsonExpr(*n.const_value));
    }
    if (n.has_enum) {
      Set("has_enum", "true");
      if (n.enum_only_strings) {
        Set("enum_only_strings", "true");
        if (const auto names = enums_.find(id); names != enums_.end()) {
          Set("enum_strings", names->second);
          Set("enum_sorted", names->second + "Sorted");
        }
      } else {
        std::string values = "{";
        for (size_t i = 0; i < n.enum_values.size(); ++i) {
          values += (i > 0 ? ", " : "") + JsonExpr(n.enum_values[i]);
        }
        Set("enum_values", "std::vector<json>" + values + "}");
      }
    }
    const std::pair<const char*, const std::optional<json>*> numbers[] = {
        {"multiple_of", &n.multiple_of},
        {"minimum", &n.minimum},
        {"maximum", &n.maximum},
        {"exclusive_minimum", &n.exclusive_minimum},
        {"exclusive_maximum", &n.exclusive_maximum},
    };
    for (const auto& [field, value] : numbers) {
      if (*value) {
        Set(field, JsonExpr(**value));
      }
    }
    const std::pair<const char*, const std::optional<uint64_t>*> counts[] = {
        {"min_length", &n.min_length},         {"max_length", &n.max_length},
        {"min_items", &n.min_items},           {"max_items", &n.max_items},
        {"min_properties", &n.min_properties}, {"max_properties", &n.max_properties},
    };
    for (const auto& [field, value] : counts) {
      if (*value) {
        Set(field, "std::uint64_t(" + std::to_string(**value) + "ULL)");
      }
    }
    if (n.pattern) {
      Set("pattern", Pattern(*n.pattern));
    }
    if (n.unique_items) {
      Set("unique_items", "true");
    }
    if (!n.required.empty()) {
      std::string names = "{";
      for (size_t i = 0; i < n.required.size(); ++i) {
        names += (i > 0 ? ", " : "") + Literal(n.required[i]);
      }
      Set("required", "std::vector<std::string>" + names + "}");
    }
    if (!n.properties.empty()) {
      // Sorted, so that the same schema always gives the same source.
      std::map<std::string, int> sorted(n.properties.begin(), n.properties.end());
      out_ += "    n.properties.reserve(" + std::to_string(sorted.size()) + ");\n";
      for (const auto& [name, child] : sorted) {
        out_ += "    n.properties.emplace(" + Literal(name) + ", " + std::to_string(child) + ");\n";
      }
    }
    for (const auto& [pattern, child] : n.pattern_properties) {
      out_ += "    n.pattern_properties.emplace_back(" + Pattern(*pattern) + ", " +
              std::to_string(child) + ");\n";
    }
    SetInt("additional", n.additional, -1);
    SetInt("property_names", n.property_names, -1);
    SetInt("items", n.items, -1);
    SetInt("not_schema", n.not_schema, -1);
    SetInt("if_schema", n.if_schema, -1);
    SetInt("then_schema", n.then_schema, -1);
    SetInt("else_schema", n.else_schema, -1);
    const std::pair<const char*, const std::vector<int>*> lists[] = {
        {"prefix_items", &n.prefix_items},
        {"all_of", &n.all_of},
        {"any_of", &n.any_of},
        {"one_of", &n.one_of},
    };
    for (const auto& [field, ids] : lists) {
      if (!ids->empty()) {
        Set(field, "std::vector<int>" + IdList(*ids));
      }
    }
    if (n.reaches_pattern) {
      Set("reaches_pattern", "true");
    }
    out_ += "  }\n";
  }

 private:
  std::string Pattern(const detail::LazyPattern& p) const {
    const auto automaton = automata_.find(&p);
    return "std::make_unique<LazyPattern>(" + Literal(p.source()) + ", " + Literal(p.where()) +
           (automaton != automata_.end() ? ", &" + automaton->second : "") + ")";
  }
  void Set(std::string_view field, const std::string& expr) {
    out_ += "    n.";
    out_ += field;
    out_ += " = " + expr + ";\n";
  }
  void SetInt(std::string_view field, int value, int fallback) {
    if (value != fallback) {
      Set(field, std::to_string(value));
    }
  }
  std::string& out_;
  const std::map<const detail::LazyPattern*, std::string>& automata_;
  const std::map<size_t, std::string>& enums_;
};

}  // namespace

std::string SchemaSource(const Schema& schema, std::string_view header, std::string_view ns,
                         std::string_view function) {
  const Schema::Compiled& compiled = schema.compiled();
  std::string out;
  out += "// Generated by the schema_tables build tool; do not edit.\n";
  out += "#include \"" + std::string(header) + "\"\n\n";
  out += "#include <cstdint>\n#include <limits>\n#include <memory>\n#include <string>\n";
  out += "#include <string_view>\n";
  out += "#include <vector>\n\n#include <nlohmann/json.hpp>\n\n#include \"jsonschema/node.h\"\n\n";
  out += "namespace " + std::string(ns) + " {\nnamespace {\n\n";
  out += "using nlohmann::json;\nusing jsonschema::detail::LazyPattern;\n";
  out += "using jsonschema::detail::Node;\n\n";
  out += "[[maybe_unused]] json Array(std::initializer_list<json> items) {\n";
  out += "  json out = json::array();\n  for (const json& v : items) {\n";
  out += "    out.push_back(v);\n  }\n  return out;\n}\n\n";
  out += "[[maybe_unused]] json Object(\n";
  out += "    std::initializer_list<std::pair<std::string, json>> members) {\n";
  out += "  json out = json::object();\n  for (const auto& [key, value] : members) {\n";
  out += "    out[key] = value;\n  }\n  return out;\n}\n\n";
  const auto automata = EmitAutomata(compiled, out);
  const auto enums = EmitEnums(compiled, out);
  out += "}  // namespace\n\n";
  out += "jsonschema::Schema " + std::string(function) + "() {\n";
  out += "  auto c = std::make_shared<jsonschema::Schema::Compiled>();\n";
  out += "  c->nodes.resize(" + std::to_string(compiled.nodes.size()) + ");\n";
  out += "  c->root = " + std::to_string(compiled.root) + ";\n";
  Emitter emitter(out, automata, enums);
  for (size_t i = 0; i < compiled.nodes.size(); ++i) {
    emitter.Node(i, compiled.nodes[i]);
  }
  out += "  return jsonschema::Schema::FromCompiled(std::move(c));\n}\n\n";
  out += "}  // namespace " + std::string(ns) + "\n";
  return out;
}

}  // namespace kestal::jsonschema
