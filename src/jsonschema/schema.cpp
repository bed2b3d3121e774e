// JSON Schema 2020-12: compilation into a node graph and validation into an error tree.
#include "jsonschema/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace kestal::jsonschema {

using nlohmann::json;

namespace {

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

// Beyond this many nested subschemas a document is rejected at compile time.
constexpr int kMaxCompileDepth = 512;
// Messages quote instance strings; a hostile multi-megabyte value must not be echoed whole.
constexpr size_t kMaxQuoted = 80;
constexpr size_t kMaxListed = 10;

struct Node {
  std::string location;  // JSON Pointer of this schema inside the document
  int boolean = -1;      // -1: an object schema; 0/1: the boolean schema false/true
  int ref = -1;
  uint8_t types = 0;
  std::optional<json> const_value;
  bool has_enum = false;
  std::vector<json> enum_values;
  bool enum_only_strings = false;
  std::unordered_set<std::string> enum_strings;
  std::optional<json> multiple_of, minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  std::unique_ptr<RE2> pattern;
  bool unique_items = false;
  std::vector<std::string> required;
  std::unordered_map<std::string, int> properties;
  std::vector<std::pair<std::unique_ptr<RE2>, int>> pattern_properties;
  int additional = -1;
  int property_names = -1;
  std::vector<int> prefix_items;
  int items = -1;
  std::vector<int> all_of, any_of, one_of;
  int not_schema = -1, if_schema = -1, then_schema = -1, else_schema = -1;
};

std::string EscapeToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeToken(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- URI references (RFC 3986 section 5, enough for $id and $ref) ---

struct UriParts {
  std::string scheme;  // without ':'
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::string query;  // with '?'
};

bool HasScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (char c : s) {
    if (c == ':') {
      return true;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

UriParts SplitUri(std::string_view s) {
  UriParts p;
  if (HasScheme(s)) {
    const size_t colon = s.find(':');
    p.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?");
    p.has_authority = true;
    p.authority = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) {
    p.query = std::string(s.substr(q));
  }
  return p;
}

std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  size_t start = absolute ? 1 : 0;
  bool trailing_slash = false;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view seg = path.substr(start, end - start);
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      result += '/';
    }
    result += out[i];
  }
  if (trailing_slash && !result.ends_with('/')) {
    result += '/';
  }
  return result;
}

std::string JoinUri(const UriParts& p) {
  std::string out;
  if (!p.scheme.empty()) {
    out += p.scheme + ":";
  }
  if (p.has_authority) {
    out += "//" + p.authority;
  }
  return out + p.path + p.query;
}

// Resolves a reference against a base URI; both may carry a fragment.
std::string ResolveUri(std::string_view base, std::string_view ref) {
  std::string fragment;
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) {
    fragment = std::string(ref.substr(hash));
    ref = ref.substr(0, hash);
  }
  base = base.substr(0, base.find('#'));
  if (ref.empty()) {
    return std::string(base) + fragment;
  }
  if (HasScheme(ref)) {
    UriParts r = SplitUri(ref);
    r.path = RemoveDotSegments(r.path);
    return JoinUri(r) + fragment;
  }
  UriParts b = SplitUri(base);
  UriParts r = SplitUri(ref);
  UriParts t;
  t.scheme = b.scheme;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
  } else {
    t.has_authority = b.has_authority;
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query.empty() ? b.query : r.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = RemoveDotSegments(r.path);
      } else {
        std::string merged;
        if (b.has_authority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          const size_t slash = b.path.rfind('/');
          merged = (slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.query = r.query;
    }
  }
  return JoinUri(t) + fragment;
}

// --- number helpers ---

bool IsInteger(const json& v) {
  if (v.is_number_integer()) {
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

bool IsNegative(const json& v) { return !v.is_number_unsigned() && v.get<int64_t>() < 0; }

// The magnitude of an integer value; exact over the whole int64 and uint64 range.
uint64_t Magnitude(const json& v) {
  if (IsNegative(v)) {
    return 0 - static_cast<uint64_t>(v.get<int64_t>());
  }
  return v.get<uint64_t>();
}

// <0, 0, >0 as a is less than, equal to or greater than b.
int CompareNumbers(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_neg = IsNegative(a);
    if (a_neg != IsNegative(b)) {
      return a_neg ? -1 : 1;
    }
    const uint64_t x = Magnitude(a);
    const uint64_t y = Magnitude(b);
    const int c = x < y ? -1 : (x > y ? 1 : 0);
    return a_neg ? -c : c;
  }
  const long double x = a.get<long double>();
  const long double y = b.get<long double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool IsMultipleOf(const json& v, const json& m) {
  if (v.is_number_integer() && m.is_number_integer()) {
    const uint64_t d = Magnitude(m);
    return d != 0 && Magnitude(v) % d == 0;
  }
  const double q = v.get<double>() / m.get<double>();
  if (!std::isfinite(q)) {
    return false;
  }
  return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

// Hash consistent with json equality, where 1 and 1.0 are equal.
size_t HashJson(const json& v) {
  constexpr size_t kMix = 0x9e3779b97f4a7c15ULL;
  switch (v.type()) {
    case json::value_t::null:
      return 0x51;
    case json::value_t::boolean:
      return v.get<bool>() ? 0x77 : 0x78;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double d = v.get<double>();
      return d == 0 ? 0x30 : std::hash<double>{}(d);
    }
    case json::value_t::string:
      return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case json::value_t::array: {
      size_t h = 0xa1;
      for (const json& item : v) {
        h = (h ^ HashJson(item)) * kMix;
      }
      return h;
    }
    case json::value_t::object: {
      size_t h = 0x0b;
      for (auto it = v.begin(); it != v.end(); ++it) {
        h = (h ^ std::hash<std::string>{}(it.key())) * kMix;
        h = (h ^ HashJson(it.value())) * kMix;
      }
      return h;
    }
    default:
      return 0;
  }
}

// --- message helpers ---

// At most kMaxQuoted bytes of a string, cut on a UTF-8 boundary.
std::string Truncated(std::string_view s) {
  if (s.size() <= kMaxQuoted) {
    return std::string(s);
  }
  size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(s.substr(0, cut)) + "...";
}

std::string Show(const json& v) {
  return Truncated(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    default:
      return "number";
  }
}

std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kMaxListed; ++i) {
    out += (i > 0 ? ", '" : "'") + Truncated(names[i]) + "'";
  }
  if (names.size() > kMaxListed) {
    out += " and " + std::to_string(names.size() - kMaxListed) + " more";
  }
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

}  // namespace

struct Schema::Compiled {
  std::deque<Node> nodes;
  int root = 0;
};

namespace {

// --- compilation ---

class Compiler {
 public:
  Compiler(const json& document, std::string name) : doc_(document), name_(std::move(name)) {}

  std::expected<std::shared_ptr<Schema::Compiled>, std::string> Run() {
    out_ = std::make_shared<Schema::Compiled>();
    out_->root = CompileNode(doc_, "", name_, 0);
    // Targets compiled lazily may add references of their own.
    for (size_t i = 0; i < pending_.size() && error_.empty(); ++i) {
      const auto [node, uri] = pending_[i];
      const int target = ResolveRef(uri);
      if (target >= 0) {
        out_->nodes[static_cast<size_t>(node)].ref = target;
      }
    }
    if (!error_.empty()) {
      return std::unexpected(error_);
    }
    return out_;
  }

 private:
  void SetError(const std::string& location, const std::string& message) {
    if (error_.empty()) {
      error_ = (location.empty() ? "(root)" : location) + ": " + message;
    }
  }

  int NewNode(const std::string& ptr) {
    out_->nodes.emplace_back();
    out_->nodes.back().location = ptr;
    const int id = static_cast<int>(out_->nodes.size() - 1);
    by_pointer_[ptr] = id;
    return id;
  }

  std::unique_ptr<RE2> CompilePattern(const json& value, const std::string& where) {
    if (!value.is_string()) {
      SetError(where, "must be a string");
      return nullptr;
    }
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(value.get_ref<const std::string&>(), options);
    if (!re->ok()) {
      SetError(where, "invalid regular expression: " + re->error());
      return nullptr;
    }
    return re;
  }

  std::optional<uint64_t> NonNegative(const json& s, const char* key, const std::string& ptr) {
    auto it = s.find(key);
    if (it == s.end()) {
      return std::nullopt;
    }
    if (!IsInteger(*it) ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        (it->is_number_float() && it->get<double>() < 0)) {
      SetError(ptr + "/" + key, "must be a non-negative integer");
      return std::nullopt;
    }
    const double d = it->get<double>();
    return d >= 1.8e19 ? UINT64_MAX : it->get<uint64_t>();
  }

  std::optional<json> Number(const json& s, const char* key, const std::string& ptr) {
    auto it = s.find(key);
    if (it == s.end()) {
      return std::nullopt;
    }
    if (!it->is_number()) {
      SetError(ptr + "/" + key, "must be a number");
      return std::nullopt;
    }
    return *it;
  }

  int Child(const json& s, const char* key, const std::string& ptr, const std::string& base,
            int depth) {
    auto it = s.find(key);
    if (it == s.end()) {
      return -1;
    }
    return CompileNode(*it, ptr + "/" + key, base, depth + 1);
  }

  std::vector<int> ChildArray(const json& s, const char* key, const std::string& ptr,
                              const std::string& base, int depth) {
    std::vector<int> ids;
    auto it = s.find(key);
    if (it == s.end()) {
      return ids;
    }
    if (!it->is_array() || it->empty()) {
      SetError(ptr + "/" + key, "must be a non-empty array of schemas");
      return ids;
    }
    for (size_t i = 0; i < it->size(); ++i) {
      ids.push_back(
          CompileNode((*it)[i], ptr + "/" + key + "/" + std::to_string(i), base, depth + 1));
    }
    return ids;
  }

  int CompileNode(const json& s, const std::string& ptr, std::string base, int depth) {
    if (auto found = by_pointer_.find(ptr); found != by_pointer_.end()) {
      return found->second;
    }
    if (depth > kMaxCompileDepth) {
      SetError(ptr, "schema nested too deeply");
      return -1;
    }
    const int id = NewNode(ptr);
    auto node = [&]() -> Node& { return out_->nodes[static_cast<size_t>(id)]; };
    if (s.is_boolean()) {
      node().boolean = s.get<bool>() ? 1 : 0;
      return id;
    }
    if (!s.is_object()) {
      SetError(ptr, "a schema must be an object or a boolean");
      return id;
    }
    if (auto it = s.find("$id"); it != s.end() && it->is_string()) {
      base = ResolveUri(base, it->get_ref<const std::string&>());
      base = base.substr(0, base.find('#'));
      resources_[base] = ptr;
    }
    if (auto it = s.find("$anchor"); it != s.end() && it->is_string()) {
      anchors_[base + "#" + it->get<std::string>()] = id;
    }
    if (auto it = s.find("$ref"); it != s.end()) {
      if (!it->is_string()) {
        SetError(ptr + "/$ref", "must be a string");
      } else {
        pending_.emplace_back(id, ResolveUri(base, it->get_ref<const std::string&>()));
      }
    }
    for (const char* defs : {"$defs", "definitions"}) {
      if (auto it = s.find(defs); it != s.end() && it->is_object()) {
        for (auto d = it->begin(); d != it->end(); ++d) {
          CompileNode(d.value(), ptr + "/" + defs + "/" + EscapeToken(d.key()), base, depth + 1);
        }
      }
    }
    CompileAssertions(s, ptr, id);
    CompileApplicators(s, ptr, base, depth, id);
    return id;
  }

  void CompileAssertions(const json& s, const std::string& ptr, int id) {
    Node& n = out_->nodes[static_cast<size_t>(id)];
    if (auto it = s.find("type"); it != s.end()) {
      const json names = it->is_array() ? *it : json::array({*it});
      for (const json& name : names) {
        const std::string_view text =
            name.is_string() ? std::string_view(name.get_ref<const std::string&>()) : "";
        const auto* known = name.is_string()
                                ? std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                               [&](const auto& t) { return t.first == text; })
                                : std::end(kTypeNames);
        if (known == std::end(kTypeNames)) {
          SetError(ptr + "/type", "unknown type " + Show(name));
          return;
        }
        n.types |= known->second;
      }
    }
    if (auto it = s.find("const"); it != s.end()) {
      n.const_value = *it;
    }
    if (auto it = s.find("enum"); it != s.end()) {
      if (!it->is_array()) {
        SetError(ptr + "/enum", "must be an array");
        return;
      }
      n.has_enum = true;
      n.enum_values.assign(it->begin(), it->end());
      n.enum_only_strings =
          std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); });
      if (n.enum_only_strings) {
        for (const json& v : *it) {
          n.enum_strings.insert(v.get<std::string>());
        }
      }
    }
    n.multiple_of = Number(s, "multipleOf", ptr);
    if (n.multiple_of && n.multiple_of->get<double>() <= 0) {
      SetError(ptr + "/multipleOf", "must be greater than 0");
    }
    n.minimum = Number(s, "minimum", ptr);
    n.maximum = Number(s, "maximum", ptr);
    n.exclusive_minimum = Number(s, "exclusiveMinimum", ptr);
    n.exclusive_maximum = Number(s, "exclusiveMaximum", ptr);
    n.min_length = NonNegative(s, "minLength", ptr);
    n.max_length = NonNegative(s, "maxLength", ptr);
    n.min_items = NonNegative(s, "minItems", ptr);
    n.max_items = NonNegative(s, "maxItems", ptr);
    n.min_properties = NonNegative(s, "minProperties", ptr);
    n.max_properties = NonNegative(s, "maxProperties", ptr);
    if (auto it = s.find("pattern"); it != s.end()) {
      n.pattern = CompilePattern(*it, ptr + "/pattern");
    }
    if (auto it = s.find("uniqueItems"); it != s.end()) {
      if (!it->is_boolean()) {
        SetError(ptr + "/uniqueItems", "must be a boolean");
      } else {
        n.unique_items = it->get<bool>();
      }
    }
    if (auto it = s.find("required"); it != s.end()) {
      if (!it->is_array() ||
          !std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
        SetError(ptr + "/required", "must be an array of strings");
      } else {
        for (const json& v : *it) {
          n.required.push_back(v.get<std::string>());
        }
      }
    }
  }

  void CompileApplicators(const json& s, const std::string& ptr, const std::string& base, int depth,
                          int id) {
    auto node = [&]() -> Node& { return out_->nodes[static_cast<size_t>(id)]; };
    if (auto it = s.find("properties"); it != s.end()) {
      if (!it->is_object()) {
        SetError(ptr + "/properties", "must be an object");
      } else {
        for (auto p = it->begin(); p != it->end(); ++p) {
          const int child =
              CompileNode(p.value(), ptr + "/properties/" + EscapeToken(p.key()), base, depth + 1);
          node().properties[p.key()] = child;
        }
      }
    }
    if (auto it = s.find("patternProperties"); it != s.end()) {
      if (!it->is_object()) {
        SetError(ptr + "/patternProperties", "must be an object");
      } else {
        for (auto p = it->begin(); p != it->end(); ++p) {
          const std::string where = ptr + "/patternProperties/" + EscapeToken(p.key());
          auto re = CompilePattern(json(p.key()), where);
          const int child = CompileNode(p.value(), where, base, depth + 1);
          if (re) {
            node().pattern_properties.emplace_back(std::move(re), child);
          }
        }
      }
    }
    const int additional = Child(s, "additionalProperties", ptr, base, depth);
    node().additional = additional;
    const int property_names = Child(s, "propertyNames", ptr, base, depth);
    node().property_names = property_names;
    std::vector<int> prefix = ChildArray(s, "prefixItems", ptr, base, depth);
    node().prefix_items = std::move(prefix);
    if (auto it = s.find("items"); it != s.end() && it->is_array()) {
      SetError(ptr + "/items", "must be a schema (use prefixItems for tuples)");
    }
    const int items = Child(s, "items", ptr, base, depth);
    node().items = items;
    std::vector<int> all_of = ChildArray(s, "allOf", ptr, base, depth);
    node().all_of = std::move(all_of);
    std::vector<int> any_of = ChildArray(s, "anyOf", ptr, base, depth);
    node().any_of = std::move(any_of);
    std::vector<int> one_of = ChildArray(s, "oneOf", ptr, base, depth);
    node().one_of = std::move(one_of);
    const int not_schema = Child(s, "not", ptr, base, depth);
    node().not_schema = not_schema;
    const int if_schema = Child(s, "if", ptr, base, depth);
    node().if_schema = if_schema;
    const int then_schema = Child(s, "then", ptr, base, depth);
    node().then_schema = then_schema;
    const int else_schema = Child(s, "else", ptr, base, depth);
    node().else_schema = else_schema;
  }

  // Compiles the schema at a document pointer that the walk did not reach (for example
  // inside an unknown keyword), applying every $id met on the way down.
  int CompileAtPointer(const std::string& ptr) {
    if (auto found = by_pointer_.find(ptr); found != by_pointer_.end()) {
      return found->second;
    }
    const json* cur = &doc_;
    std::string base = name_;
    size_t start = 1;
    while (start <= ptr.size() && !ptr.empty()) {
      if (cur->is_object()) {
        if (auto it = cur->find("$id"); it != cur->end() && it->is_string()) {
          base = ResolveUri(base, it->get_ref<const std::string&>());
        }
      }
      size_t end = ptr.find('/', start);
      if (end == std::string::npos) {
        end = ptr.size();
      }
      const std::string token = UnescapeToken(std::string_view(ptr).substr(start, end - start));
      if (cur->is_object()) {
        auto it = cur->find(token);
        if (it == cur->end()) {
          return -1;
        }
        cur = &*it;
      } else if (cur->is_array()) {
        if (token.empty() || token.size() > 9 ||
            !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return -1;
        }
        const size_t index = std::stoul(token);
        if (index >= cur->size()) {
          return -1;
        }
        cur = &(*cur)[index];
      } else {
        return -1;
      }
      start = end + 1;
    }
    return CompileNode(*cur, ptr, base, 0);
  }

  int ResolveRef(const std::string& uri) {
    const size_t hash = uri.find('#');
    const std::string resource = uri.substr(0, hash);
    const std::string fragment =
        hash == std::string::npos ? "" : PercentDecode(std::string_view(uri).substr(hash + 1));
    int target = -1;
    if (fragment.empty() || fragment.starts_with('/')) {
      auto res = resources_.find(resource);
      if (res == resources_.end() && resource == name_) {
        res = resources_.emplace(name_, "").first;
      }
      if (res != resources_.end()) {
        target = CompileAtPointer(res->second + fragment);
      }
    } else if (auto anchor = anchors_.find(resource + "#" + fragment); anchor != anchors_.end()) {
      target = anchor->second;
    }
    if (target < 0) {
      SetError("", "cannot resolve reference " + Show(json(uri)));
    }
    return target;
  }

  const json& doc_;
  std::string name_;
  std::shared_ptr<Schema::Compiled> out_;
  std::unordered_map<std::string, int> by_pointer_;
  std::unordered_map<std::string, std::string> resources_;  // URI without fragment → pointer
  std::unordered_map<std::string, int> anchors_;            // URI#anchor → node
  std::vector<std::pair<int, std::string>> pending_;        // node → absolute $ref
  std::string error_;
};

// --- validation ---

using Errors = std::vector<ValidationError>;

// An instance location as a chain of frames on the stack; rendered only for errors.
struct Path {
  const Path* parent = nullptr;
  const std::string* key = nullptr;  // null for an array index
  size_t index = 0;
};

std::string Pointer(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) {
    chain.push_back(p);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->key != nullptr ? EscapeToken(*(*it)->key) : std::to_string((*it)->index);
  }
  return out;
}

void PrefixMessages(Errors& errors, const std::string& prefix) {
  for (ValidationError& e : errors) {
    e.message = prefix + e.message;
    PrefixMessages(e.causes, prefix);
  }
}

class Validator {
 public:
  explicit Validator(const Schema::Compiled& compiled) : c_(compiled) {}

  // Applies schema node `id` to `v`. With `out` null it only decides validity and stops
  // at the first failure; otherwise it records every failed keyword into `out`.
  bool Apply(int id, const json& v, const Path* path, Errors* out, int depth) const {
    const Node& n = c_.nodes[static_cast<size_t>(id)];
    if (n.boolean == 1) {
      return true;
    }
    if (n.boolean == 0) {
      Add(out, n, "", path, "no value is allowed here");
      return false;
    }
    if (depth > Schema::kMaxDepth) {
      Add(out, n, "", path, "too deeply nested to validate");
      return false;
    }
    bool ok = true;
    // In the checking mode the first failure decides; otherwise collect them all.
#define KESTAL_SCHEMA_FAILED() \
  do {                         \
    ok = false;                \
    if (out == nullptr) {      \
      return false;            \
    }                          \
  } while (false)
    if (n.ref >= 0 && !Apply(n.ref, v, path, out, depth + 1)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (!CheckValue(n, v, path, out)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (v.is_object() && !ApplyObject(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (v.is_array() && !ApplyArray(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (!ApplyLogic(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
#undef KESTAL_SCHEMA_FAILED
    return ok;
  }

 private:
  static void Add(Errors* out, const Node& n, std::string_view keyword, const Path* path,
                  std::string message, Errors causes = {}) {
    if (out == nullptr) {
      return;
    }
    std::string kw = n.location;
    if (!keyword.empty()) {
      kw += "/";
      kw += keyword;
    }
    out->push_back({Pointer(path), std::move(kw), std::move(message), std::move(causes)});
  }

  // Keywords that look at the value itself: type, const, enum, numbers, strings.
  bool CheckValue(const Node& n, const json& v, const Path* path, Errors* out) const {
    bool ok = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      ok = false;
      Add(out, n, keyword, path, std::move(message));
      return out == nullptr;
    };
    if (n.types != 0) {
      uint8_t bit = 0;
      switch (v.type()) {
        case json::value_t::null:
          bit = kNull;
          break;
        case json::value_t::boolean:
          bit = kBoolean;
          break;
        case json::value_t::object:
          bit = kObject;
          break;
        case json::value_t::array:
          bit = kArray;
          break;
        case json::value_t::string:
          bit = kString;
          break;
        default:
          bit = IsInteger(v) ? (kNumber | kInteger) : kNumber;
      }
      if ((n.types & bit) == 0) {
        std::string want;
        for (const auto& [name, b] : kTypeNames) {
          if ((n.types & b) != 0) {
            want += (want.empty() ? "" : " or ") + std::string(name);
          }
        }
        if (fail("type", "expected " + want + ", but got " + TypeName(v))) {
          return false;
        }
      }
    }
    if (n.const_value && !(*n.const_value == v)) {
      if (fail("const", "value must be " + Show(*n.const_value))) {
        return false;
      }
    }
    if (n.has_enum && !InEnum(n, v)) {
      std::string message;
      if (n.enum_values.size() <= kMaxListed) {
        message = "value must be one of ";
        for (size_t i = 0; i < n.enum_values.size(); ++i) {
          message += (i > 0 ? ", " : "") + Show(n.enum_values[i]);
        }
      } else {
        message =
            "value must be one of the " + std::to_string(n.enum_values.size()) + " listed values";
      }
      if (fail("enum", std::move(message))) {
        return false;
      }
    }
    if (v.is_number()) {
      if (n.multiple_of && !IsMultipleOf(v, *n.multiple_of)) {
        if (fail("multipleOf", Show(v) + " is not a multiple of " + Show(*n.multiple_of))) {
          return false;
        }
      }
      const struct {
        const std::optional<json>& bound;
        const char* keyword;
        const char* relation;
        bool (*holds)(int);
      } bounds[] = {
          {n.minimum, "minimum", ">=", [](int c) { return c >= 0; }},
          {n.maximum, "maximum", "<=", [](int c) { return c <= 0; }},
          {n.exclusive_minimum, "exclusiveMinimum", ">", [](int c) { return c > 0; }},
          {n.exclusive_maximum, "exclusiveMaximum", "<", [](int c) { return c < 0; }},
      };
      for (const auto& b : bounds) {
        if (b.bound && !b.holds(CompareNumbers(v, *b.bound))) {
          if (fail(b.keyword, std::string("must be ") + b.relation + " " + Show(*b.bound) +
                                  " but found " + Show(v))) {
            return false;
          }
        }
      }
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (n.min_length || n.max_length) {
        const size_t len = CodePoints(s);
        if (n.min_length && len < *n.min_length) {
          if (fail("minLength", "length must be >= " + std::to_string(*n.min_length) +
                                    ", but got " + std::to_string(len))) {
            return false;
          }
        }
        if (n.max_length && len > *n.max_length) {
          if (fail("maxLength", "length must be <= " + std::to_string(*n.max_length) +
                                    ", but got " + std::to_string(len))) {
            return false;
          }
        }
      }
      if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) {
        if (fail("pattern",
                 "'" + Truncated(s) + "' does not match pattern '" + n.pattern->pattern() + "'")) {
          return false;
        }
      }
    }
    return ok;
  }

  static bool InEnum(const Node& n, const json& v) {
    if (n.enum_only_strings) {
      return v.is_string() && n.enum_strings.contains(v.get_ref<const std::string&>());
    }
    return std::any_of(n.enum_values.begin(), n.enum_values.end(),
                       [&](const json& e) { return e == v; });
  }

  bool ApplyObject(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    if (!n.required.empty()) {
      std::vector<std::string> missing;
      for (const std::string& name : n.required) {
        if (!v.contains(name)) {
          missing.push_back(name);
          if (out == nullptr) {
            return false;
          }
        }
      }
      if (!missing.empty()) {
        // The exact wording matters to callers that match on the listed names.
        std::string message = missing.size() == 1 ? "missing property: " : "missing properties: ";
        for (size_t i = 0; i < missing.size(); ++i) {
          message += (i > 0 ? ", '" : "'") + missing[i] + "'";
        }
        Add(out, n, "required", path, std::move(message));
        ok = false;
      }
    }
    if (n.min_properties && v.size() < *n.min_properties) {
      Add(out, n, "minProperties", path,
          "must have at least " + std::to_string(*n.min_properties) + " properties, but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    if (n.max_properties && v.size() > *n.max_properties) {
      Add(out, n, "maxProperties", path,
          "must have at most " + std::to_string(*n.max_properties) + " properties, but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    const bool closed =
        n.additional >= 0 && c_.nodes[static_cast<size_t>(n.additional)].boolean == 0;
    if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional >= 0) {
      std::vector<std::string> extra;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const Path child{path, &key, 0};
        bool matched = false;
        if (auto p = n.properties.find(key); p != n.properties.end()) {
          matched = true;
          if (!Apply(p->second, it.value(), &child, out, depth + 1) && failed()) {
            return false;
          }
        }
        for (const auto& [re, sub] : n.pattern_properties) {
          if (RE2::PartialMatch(key, *re)) {
            matched = true;
            if (!Apply(sub, it.value(), &child, out, depth + 1) && failed()) {
              return false;
            }
          }
        }
        if (matched || n.additional < 0) {
          continue;
        }
        if (closed) {
          extra.push_back(key);
          if (failed()) {
            return false;
          }
        } else if (!Apply(n.additional, it.value(), &child, out, depth + 1) && failed()) {
          return false;
        }
      }
      if (!extra.empty()) {
        Add(out, n, "additionalProperties", path,
            std::string(extra.size() == 1 ? "additional property " : "additional properties ") +
                QuotedList(extra) + " not allowed");
      }
    }
    if (n.property_names >= 0) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const json name = it.key();
        Errors causes;
        if (!Apply(n.property_names, name, path, out != nullptr ? &causes : nullptr, depth + 1)) {
          PrefixMessages(causes, "property name '" + Truncated(it.key()) + "': ");
          Add(out, n, "propertyNames", path, "invalid property name '" + Truncated(it.key()) + "'",
              std::move(causes));
          if (failed()) {
            return false;
          }
        }
      }
    }
    return ok;
  }

  bool ApplyArray(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    if (n.min_items && v.size() < *n.min_items) {
      Add(out, n, "minItems", path,
          "must have at least " + std::to_string(*n.min_items) + " item(s), but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    if (n.max_items && v.size() > *n.max_items) {
      Add(out, n, "maxItems", path,
          "must have at most " + std::to_string(*n.max_items) + " item(s), but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    for (size_t i = 0; i < v.size(); ++i) {
      int sub = -1;
      if (i < n.prefix_items.size()) {
        sub = n.prefix_items[i];
      } else if (n.items >= 0) {
        sub = n.items;
      } else if (n.prefix_items.empty()) {
        break;
      } else {
        continue;
      }
      const Path child{path, nullptr, i};
      if (!Apply(sub, v[i], &child, out, depth + 1) && failed()) {
        return false;
      }
    }
    if (n.unique_items && v.size() > 1) {
      // Hashing keeps this linear: a hostile array of many items must not go quadratic.
      std::unordered_multimap<size_t, size_t> seen;
      seen.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        const size_t h = HashJson(v[i]);
        auto [first, last] = seen.equal_range(h);
        auto dup = std::find_if(first, last, [&](const auto& e) { return v[e.second] == v[i]; });
        if (dup != last) {
          Add(out, n, "uniqueItems", path,
              "items at index " + std::to_string(dup->second) + " and " + std::to_string(i) +
                  " are equal");
          if (failed()) {
            return false;
          }
          break;
        }
        seen.emplace(h, i);
      }
    }
    return ok;
  }

  // Applies `id` and, when it fails, records one node whose causes are its errors.
  bool Group(int id, const json& v, const Path* path, Errors* out, int depth, const Node& n,
             std::string_view keyword, const std::string& message) const {
    if (out == nullptr) {
      return Apply(id, v, path, nullptr, depth + 1);
    }
    Errors causes;
    if (Apply(id, v, path, &causes, depth + 1)) {
      return true;
    }
    Add(out, n, keyword, path, message, std::move(causes));
    return false;
  }

  bool ApplyLogic(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    for (size_t i = 0; i < n.all_of.size(); ++i) {
      if (!Group(n.all_of[i], v, path, out, depth, n, "allOf/" + std::to_string(i),
                 "value does not match allOf/" + std::to_string(i)) &&
          failed()) {
        return false;
      }
    }
    if (!n.any_of.empty()) {
      const bool any = std::any_of(n.any_of.begin(), n.any_of.end(), [&](int sub) {
        return Apply(sub, v, path, nullptr, depth + 1);
      });
      if (!any) {
        AddBranches(out, n, "anyOf", n.any_of, v, path, depth,
                    "value does not match any schema in anyOf");
        if (failed()) {
          return false;
        }
      }
    }
    if (!n.one_of.empty()) {
      std::vector<size_t> matches;
      for (size_t i = 0; i < n.one_of.size() && matches.size() < 2; ++i) {
        if (Apply(n.one_of[i], v, path, nullptr, depth + 1)) {
          matches.push_back(i);
        }
      }
      if (matches.empty()) {
        AddBranches(out, n, "oneOf", n.one_of, v, path, depth,
                    "value does not match any schema in oneOf");
      } else if (matches.size() > 1) {
        Add(out, n, "oneOf", path,
            "value matches both oneOf/" + std::to_string(matches[0]) + " and oneOf/" +
                std::to_string(matches[1]));
      }
      if (matches.size() != 1 && failed()) {
        return false;
      }
    }
    if (n.not_schema >= 0 && Apply(n.not_schema, v, path, nullptr, depth + 1)) {
      Add(out, n, "not", path, "must not be valid against the schema in 'not'");
      if (failed()) {
        return false;
      }
    }
    if (n.if_schema >= 0) {
      if (Apply(n.if_schema, v, path, nullptr, depth + 1)) {
        if (n.then_schema >= 0 &&
            !Group(n.then_schema, v, path, out, depth, n, "then",
                   "value does not match the 'then' schema") &&
            failed()) {
          return false;
        }
      } else if (n.else_schema >= 0 &&
                 !Group(n.else_schema, v, path, out, depth, n, "else",
                        "value does not match the 'else' schema") &&
                 failed()) {
        return false;
      }
    }
    return ok;
  }

  void AddBranches(Errors* out, const Node& n, const std::string& keyword,
                   const std::vector<int>& branches, const json& v, const Path* path, int depth,
                   const std::string& message) const {
    if (out == nullptr) {
      return;
    }
    Errors causes;
    for (size_t i = 0; i < branches.size(); ++i) {
      Group(branches[i], v, path, &causes, depth, n, keyword + "/" + std::to_string(i),
            "value does not match " + keyword + "/" + std::to_string(i));
    }
    Add(out, n, keyword, path, message, std::move(causes));
  }

  const Schema::Compiled& c_;
};

}  // namespace

std::expected<Schema, std::string> Schema::Compile(const json& document, std::string_view name) {
  Compiler compiler(document, std::string(name));
  auto compiled = compiler.Run();
  if (!compiled) {
    return std::unexpected(compiled.error());
  }
  return Schema(std::move(*compiled));
}

std::optional<ValidationError> Schema::Validate(const json& instance) const {
  Errors causes;
  if (Validator(*compiled_).Apply(compiled_->root, instance, nullptr, &causes, 0)) {
    return std::nullopt;
  }
  return ValidationError{"", "", "validation failed", std::move(causes)};
}

bool Schema::IsValid(const json& instance) const {
  return Validator(*compiled_).Apply(compiled_->root, instance, nullptr, nullptr, 0);
}

}  // namespace kestal::jsonschema
