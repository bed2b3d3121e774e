// Schema compilation: one node per subschema, $id/$anchor scopes, and $ref targets
// resolved after the walk (compiling targets the walk did not reach).
#include "jsonschema/compiler.h"

#include <algorithm>

#include "jsonschema/node.h"
#include "jsonschema/uri.h"
#include "jsonschema/values.h"

namespace kestal::jsonschema::detail {

using nlohmann::json;

namespace {

// Beyond this many nested subschemas a document is rejected at compile time.
constexpr int kMaxCompileDepth = 512;

// Walks the document from the root, giving each subschema a node whose id is its index in
// out_->nodes, and notes each $ref as a node id with an absolute URI. References are resolved
// after the walk, once it has filled the $id and $anchor tables, and resolving one may compile
// nodes the walk did not reach. An error does not end the walk at once: the first is kept, and Run
// returns it in place of the graph. Run does not reset the tables, so an object is good for one
// call.
class Compiler {
 public:
  Compiler(const json& document, std::string name) : doc_(document), name_(std::move(name)) {}

  std::expected<std::shared_ptr<Schema::Compiled>, std::string> Run() {
    out_ = std::make_shared<Schema::Compiled>();
    out_->root = CompileNode(doc_, "", name_, 0);
    // Targets compiled lazily may add references of their own.
    for (size_t i = 0; i < pending_.size() && error_.empty(); ++i) {
      // Copied rather than bound by reference: ResolveRef may compile a node with a $ref of its
      // own, which appends to pending_ and can move its elements.
      const auto [node, uri] = pending_[i];
      const int target = ResolveRef(uri);
      if (target >= 0) {
        out_->nodes[static_cast<size_t>(node)].ref = target;
      }
    }
    if (!error_.empty()) {
      return std::unexpected(error_);
    }
    // Comes last because the edges made by references exist only after the loop above, and a graph
    // with errors has already been turned away.
    MarkPatternReach();
    return out_;
  }

 private:
  // Flags every node from which a regular expression can be reached, walking the
  // subschema edges backwards from the nodes that hold one (references may form cycles).
  void MarkPatternReach() {
    std::deque<Node>& nodes = out_->nodes;
    // The edges reversed: parents[c] lists the nodes that have c as a child. It must be complete
    // before the second loop starts. Child ids index it directly, so ForEachChild must not pass
    // the -1 of an absent child.
    std::vector<std::vector<int>> parents(nodes.size());
    std::vector<int> queue;
    for (size_t i = 0; i < nodes.size(); ++i) {
      ForEachChild(nodes[i], [&](int child) {
        parents[static_cast<size_t>(child)].push_back(static_cast<int>(i));
      });
      if (nodes[i].pattern || !nodes[i].pattern_properties.empty()) {
        nodes[i].reaches_pattern = true;
        queue.push_back(static_cast<int>(i));
      }
    }
    while (!queue.empty()) {
      const int id = queue.back();
      queue.pop_back();
      for (const int parent : parents[static_cast<size_t>(id)]) {
        // The flag doubles as the visited mark, so a node is queued once and a cycle ends. If
        // nodes 0 and 1 refer to each other and 1 holds a pattern, 1 is queued first, 0 is flagged
        // and queued from it, and 0 then finds 1 already flagged.
        if (!nodes[static_cast<size_t>(parent)].reaches_pattern) {
          nodes[static_cast<size_t>(parent)].reaches_pattern = true;
          queue.push_back(parent);
        }
      }
    }
  }

  // Keeps the first error and drops later ones, so callers may carry on with a half-built node. An
  // empty location is the document itself: a document that is just a number gives "(root): a
  // schema must be an object or a boolean".
  void SetError(const std::string& location, const std::string& message) {
    if (error_.empty()) {
      error_ = (location.empty() ? "(root)" : location) + ": " + message;
    }
  }

  int NewNode(const std::string& ptr) {
    out_->nodes.emplace_back();
    // The pointer text is stored in out_->strings, so it belongs to the returned graph and not to
    // this compiler.
    out_->nodes.back().location = out_->strings.emplace_back(ptr);
    const int id = static_cast<int>(out_->nodes.size() - 1);
    // Recorded before the caller fills the node in, so that a later request for the same pointer
    // gets this id instead of a second node.
    by_pointer_[ptr] = id;
    return id;
  }

  // Only the type is checked here; the expression compiles when a value first reaches it.
  std::unique_ptr<LazyPattern> CompilePattern(const json& value, const std::string& where) {
    if (!value.is_string()) {
      SetError(where, "must be a string");
      return nullptr;
    }
    return std::make_unique<LazyPattern>(value.get<std::string>(), where);
  }

  std::optional<uint64_t> NonNegative(const json& s, const char* key, const std::string& ptr) {
    auto it = s.find(key);
    if (it == s.end()) {
      return std::nullopt;
    }
    // The sign is tested by how the number is stored: an unsigned value cannot be negative, while
    // signed and floating values are each read as their own type.
    if (!IsInteger(*it) ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        (it->is_number_float() && it->get<double>() < 0)) {
      SetError(ptr + "/" + key, "must be a non-negative integer");
      return std::nullopt;
    }
    const double d = it->get<double>();
    // A double of 2^64 or more has no defined conversion to uint64_t, so anything from 1.8e19 up,
    // slightly below 2^64, becomes UINT64_MAX. A limit of 1e30 thus turns into the largest count,
    // and 3 stays 3.
    return d >= 1.8e19 ? UINT64_MAX : it->get<uint64_t>();
  }

  // Returns the JSON value and not a double, so an integer keeps its digits and its kind; 1 and
  // 1.0 remain different in the node.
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

  // An absent keyword gives -1, the mark for "no such child" in the node's id fields. A present
  // one is compiled one level deeper, whatever its JSON type, and CompileNode complains if it is
  // not a schema.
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
    // An absent keyword leaves the list empty without an error, but one that is present with an
    // empty array is an error.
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

  // Returns the node for the schema at `ptr`, compiling it if the pointer has no node yet. `base`
  // is taken by value because an $id changes it for this schema and those below it, while the
  // siblings keep the caller's base.
  int CompileNode(const json& s, const std::string& ptr, std::string base, int depth) {
    if (auto found = by_pointer_.find(ptr); found != by_pointer_.end()) {
      return found->second;
    }
    // The root has depth 0, so 512 levels below it are accepted and the next is refused. This
    // bounds the recursion on the call stack.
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
      // Must come before $anchor, $ref and the children, which all use the new base. The fragment
      // is cut off because resources_ is keyed without one: "t.json#" is recorded as "t.json".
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
        // Only noted here, since the target may stand later in the document than the reference.
        pending_.emplace_back(id, ResolveUri(base, it->get_ref<const std::string&>()));
      }
    }
    // The ids are not stored in this node; references find definitions through by_pointer_ or
    // anchors_. A malformed definition fails the compilation even when nothing refers to it.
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
    // Holding this reference is fine because nothing in this method adds a node.
    Node& n = out_->nodes[static_cast<size_t>(id)];
    if (auto it = s.find("type"); it != s.end()) {
      // A single name is wrapped in an array so that both forms share the loop, which ORs one bit
      // per name into n.types. Repeating a name changes nothing.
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
      n.enum_only_strings =
          std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); });
      // An empty array also takes this branch and yields two empty lists; has_enum still records
      // that the keyword was there.
      if (n.enum_only_strings) {
        std::vector<std::string_view>& in_order = out_->string_lists.emplace_back();
        for (const json& v : *it) {
          in_order.push_back(out_->strings.emplace_back(v.get<std::string>()));
        }
        // A second list, so the document's order survives next to the sorted one. Both hold views
        // into out_->strings, and `in_order` is used again after this append, so neither container
        // may move its elements as it grows.
        std::vector<std::string_view>& sorted = out_->string_lists.emplace_back(in_order);
        std::sort(sorted.begin(), sorted.end());
        n.enum_strings = in_order;
        n.enum_sorted = sorted;
      } else {
        n.enum_values.assign(it->begin(), it->end());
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

  // Compiles the subschemas that sit inside this one. Each child is compiled first and its id
  // stored afterwards through node(), which looks the node up again by id, because compiling a
  // child appends to out_->nodes.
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
      // Child below would reject the array too, but with a general message at the same location.
      // The first error wins, so the hint about prefixItems is the one reported.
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
    // Skips the leading slash. For "/a/b" the tokens are "a" from 1 to 2 and "b" from 3 to 4, and
    // start = 5 ends the loop. For "/" start equals the size, so one empty token is read, which
    // names the empty key.
    size_t start = 1;
    while (start <= ptr.size() && !ptr.empty()) {
      if (cur->is_object()) {
        // Applies the $id of each container passed through. The target's own $id is left to
        // CompileNode, which would otherwise resolve it twice.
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
        // Nine digits at most keep std::stoul from overflowing and throwing. The index is then
        // checked against the array.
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

  // Splits the URI at '#'. An empty fragment or one starting with '/' is a pointer relative to the
  // resource: if the resource sits at "/$defs/n", the fragment "/items" leads to "/$defs/n/items".
  // Other fragments are looked up as anchors. Returns -1 with the error set when nothing fits.
  int ResolveRef(const std::string& uri) {
    const size_t hash = uri.find('#');
    const std::string resource = uri.substr(0, hash);
    const std::string fragment =
        hash == std::string::npos ? "" : PercentDecode(std::string_view(uri).substr(hash + 1));
    int target = -1;
    if (fragment.empty() || fragment.starts_with('/')) {
      auto res = resources_.find(resource);
      // The document's own name is registered only when the walk recorded no $id with that URI, so
      // "#/$defs/x" works in a document without an $id, and also under the name when the root has
      // a different $id.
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

  // Held by reference, so the document must outlive the compiler; CompileDocument uses it within a
  // single expression.
  const json& doc_;
  std::string name_;
  std::shared_ptr<Schema::Compiled> out_;
  // Document pointer → node. It keeps one node per location, which lets recursive schemas end in a
  // cycle of ids instead of endless compilation.
  std::unordered_map<std::string, int> by_pointer_;
  std::unordered_map<std::string, std::string> resources_;  // URI without fragment → pointer
  std::unordered_map<std::string, int> anchors_;            // URI#anchor → node
  std::vector<std::pair<int, std::string>> pending_;        // node → absolute $ref
  std::string error_;
};

}  // namespace

std::expected<std::shared_ptr<Schema::Compiled>, std::string> CompileDocument(const json& document,
                                                                              std::string name) {
  return Compiler(document, std::move(name)).Run();
}

}  // namespace kestal::jsonschema::detail
